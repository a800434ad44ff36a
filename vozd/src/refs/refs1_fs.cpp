// The ReFS 1.x volume object: creation, teardown and the framework's
// volume operations.
#include "vozd/src/refs/refs1_fs.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_keyrange.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

// Only the place and size of both checkpoint contexts are set here; their buffers, root pointers
// and maps stay null from the member initialisers.
CFileSystemRefs1::CFileSystemRefs1(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log) {
    for (auto& context : m_checkpoints) {
        context.Page = kRefs1SuperBlockPage;
        context.Pages = 1;
        context.BufferSize = kRefs1BlockSize;
    }
}

// Construction takes two stages because a constructor cannot return a Result: MakeServices does
// the part that can fail. On failure the half-built volume goes through the normal teardown, and
// the caller gets null either way.
CFileSystemRefs1* CFileSystemRefs1::Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                           api::ITime* time, api::IBaseLog* log) {
    if (mm == nullptr) {
        return nullptr;
    }
    auto* volume = new (mm) CFileSystemRefs1(mm, sm, time, log);
    if (volume == nullptr) {
        return nullptr;
    }
    if (volume->MakeServices() != api::kOk) {
        volume->Destroy();
        return nullptr;
    }
    return volume;
}

// Each pointer is stored in its member before the next step can fail, so an early return frees
// nothing here: the destructor, reached through Create, releases what exists.
Result CFileSystemRefs1::MakeServices() {
    Refs1InstallUndoHandlers();
    void* memory = m_pMM->Malloc(sizeof(CmsReservedPools1), api::kMallocZero);
    if (memory == nullptr) {
        return api::kErrNoMemory;
    }
    m_reservedPools = new (memory) CmsReservedPools1(m_pMM);
    memory = m_pMM->Malloc(sizeof(CmsTrCtx1), api::kMallocZero);
    if (memory == nullptr) {
        return api::kErrNoMemory;
    }
    m_trctx = new (memory) CmsTrCtx1(this, m_pMM, m_pLog);
    // On a new volume m_checksumKind is still its initial 2.
    return m_trctx->Init(m_checksumKind);
}

Result CFileSystemRefs1::CommitContext(CmsTrCtx1* ctx) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    return ctx->Commit(false);
}

// Unlike CommitContext, which reports a null context as kErrInvalid, this ignores one.
void CFileSystemRefs1::AbortContext(CmsTrCtx1* ctx) {
    if (ctx != nullptr) {
        ctx->Abort();
    }
}

void CFileSystemRefs1::SetContextFlags(CmsTrCtx1* ctx, uint32_t bits) {
    if (ctx != nullptr) {
        ctx->Flags |= bits;
    }
}

// Other flags survive: with Flags 0x5, clearing 0x4 leaves 0x1.
void CFileSystemRefs1::ClearContextFlags(CmsTrCtx1* ctx, uint32_t bits) {
    if (ctx != nullptr) {
        ctx->Flags &= ~bits;
    }
}

CFileSystemRefs1::~CFileSystemRefs1() {
    // Open objects and records hold tables of the engine: they go first.
    ReleaseObjects();
    for (auto& context : m_checkpoints) {
        EmptyRecentlyDeallocated(m_trctx, &context);
    }
    // The final checkpoints write a record: what the volume changed since
    // its last flush (a volume used without a mount, a mount that failed
    // after changing tables) is not left with its pages queued.
    if (m_started != 0) {
        // Flags 3 is 0x1, which writes the record, plus 0x2, which goes on to the tree update. The
        // null context selects the volume's own, so m_trctx must still exist here.
        Shutdown(nullptr, 3, nullptr, 0);
    }
    // The loop runs over the addresses of the members, so that the fields themselves become null
    // after the release.
    for (CmsBPlusTable1** slot : {&m_volumeInfoTable, &m_securityTable}) {
        if (*slot != nullptr) {
            (*slot)->UninitializeCaching();
            (*slot)->Release();
            *slot = nullptr;
        }
    }
    ReleaseEngine(m_trctx);
    // FreeCheckpointContexts does not touch these maps. DeleteAll takes the transaction context,
    // so they must go before m_trctx does.
    for (auto& context : m_checkpoints) {
        if (context.RecentlyDeallocated != nullptr) {
            context.RecentlyDeallocated->DeleteAll(m_trctx);
            context.RecentlyDeallocated->~CmsRangeMap1();
            m_pMM->Free(context.RecentlyDeallocated);
            context.RecentlyDeallocated = nullptr;
        }
    }
    FreeCheckpointContexts();
    // Only the array is freed: the tables in it are tracked without a reference.
    if (m_durableTables != nullptr) {
        m_pMM->Free(m_durableTables);
        m_durableTables = nullptr;
        m_durableCount = 0;
        m_durableCapacity = 0;
    }
    // Placement new on Malloc memory built this object, hence the explicit destructor call and
    // Free instead of delete.
    if (m_trctx != nullptr) {
        m_trctx->~CmsTrCtx1();
        m_pMM->Free(m_trctx);
        m_trctx = nullptr;
    }
    if (m_reservedPools != nullptr) {
        m_reservedPools->~CmsReservedPools1();
        m_pMM->Free(m_reservedPools);
        m_reservedPools = nullptr;
    }
    if (m_pageScratch != nullptr) {
        m_pMM->Free(m_pageScratch);
        m_pageScratch = nullptr;
    }
    if (m_label != nullptr) {
        m_pMM->Free(m_label);
        m_label = nullptr;
    }
    // No record is left: every slot's entry goes whatever its count.
    FreeSecurityCache();
    if (m_upcase != nullptr) {
        m_pMM->Free(m_upcase);
        m_upcase = nullptr;
    }
}

// The destructor is protected, so outside code ends a volume through this call and must not use
// the pointer afterwards.
void CFileSystemRefs1::Destroy() {
    delete this;
}

void CFileSystemRefs1::FreeCheckpointContexts() {
    for (auto& context : m_checkpoints) {
        if (context.Buffer != nullptr) {
            m_pMM->Free(context.Buffer);
            context.Buffer = nullptr;
        }
        // Roots point into Buffer and would dangle once it is freed.
        for (auto& root : context.Roots) {
            root = nullptr;
        }
    }
    if (m_userData != nullptr) {
        m_pMM->Free(m_userData);
        m_userData = nullptr;
    }
    m_userDataLength = 0;
    if (m_extraRoots != nullptr) {
        m_pMM->Free(m_extraRoots);
        m_extraRoots = nullptr;
    }
    m_extraRootCount = 0;
    m_extraRootsBytes = 0;
}

}  // namespace VOZD
