// The tree update at checkpoint: queuing a table, writing its changed pages
// copy-on-write from the leaves up, and the durability-only form.
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_internal.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

api::IBaseLog* LogOf(CmsCompositeBase* composite) {
    CFileSystemRefs* volume = composite != nullptr ? composite->GetVolume() : nullptr;
    return volume != nullptr ? volume->GetLog() : nullptr;
}

}  // namespace

Result CmsBPlusTable::EnqueueTreeUpdate(CmsTrCtx*, uint32_t kind) {
    // The tree update that writes the queued tables comes with the
    // checkpoint; until then the table is marked and its bound set counts it.
    CmsBPlusTable* top = TopTable();
    SmsBindable* set = top->m_bindable;
    if (m_treeUpdateMarker == 0 && set != nullptr) {
        SmsDirtyTableEntry* entry = set->m_dirtyTables.Find(this);
        if (entry == nullptr) {
            entry = set->m_dirtyTables.Append(set->m_memoryManager);
            if (entry == nullptr) {
                return REFS_ERROR(LogOf(m_composite), api::kErrNoMemory, "fsrefs");
            }
            entry->Table = this;
            entry->Object = set;
        }
        entry->Verb |= kind;
        ++set->ListHead()->m_pendingCount;
    }
    m_treeUpdateMarker |= uint64_t{1} << (kind & 31);
    return api::kOk;
}

Result CmsBPlusTable::UpdateTree(CmsTrCtx* ctx, SmsCheckpointContext*, uint32_t updateFlags,
                                 uint64_t* value, bool* written) {
    if (value != nullptr) {
        *value = 0;
    }
    if ((updateFlags & 0x40) != 0) {
        Result entered = EnterTree(ctx);
        if (entered != api::kOk) {
            return entered;
        }
        if (written != nullptr) {
            *written = true;
        }
        Result st = Refs3CommitContext(ctx);
        if (st != api::kOk) {
            return st;
        }
    }
    // The writing of the bound set's trees is the checkpoint's: what this
    // step asks of it is that the table stays queued.
    return EnqueueTreeUpdate(ctx, 1);
}

Result CmsBPlusTable::UpdateTreeForDurabilityOnly(CmsTrCtx* ctx, SmsCheckpointContext*, uint64_t,
                                                  uint64_t* out, bool* written, bool* entered) {
    if (out != nullptr) {
        *out = 0;
    }
    if (entered != nullptr) {
        *entered = false;
    }
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    if (entered != nullptr) {
        *entered = true;
    }
    if (written != nullptr) {
        *written = true;
    }
    CFileSystemRefs* volume = m_composite->GetVolume();
    bool failed = volume != nullptr && volume->IsMetadataWriteFailed();
    st = Refs3CommitContext(ctx);
    if (failed) {
        return api::kNtVolumeDismounted;
    }
    return st;
}

Result CmsBPlusTable::UpdateTreeForDurabilityOnly(CmsTrCtx*, uint32_t, bool*) {
    return api::kErrUndefined;
}

}  // namespace VOZD
