// Opening and creating the streams kept in a table's rows.
#include <new>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Builds the in-memory chain for a stream whose root sits in a table row: an embedded container, a
// run table over it, and the stream object over that. MsCreateStream checks its arguments and the
// schema, has CreateStreamContainer make the container, and then passes ownership up the chain, so
// that from the last step on one release of the stream ends it all. A new stream is only marked as
// new. An existing one is first opened through CreateIndex and then read by InitFromDisk.
constexpr const char* kSource = "fsrefs";

}  // namespace

CmsEmbeddedContainer* CmsBPlusTable1::CreateStreamContainer(CmsTrCtx1*, const CmsKey* key,
                                                            const SmsSchemaAndProperty1* property,
                                                            bool rowExists, bool isNew) {
    if (m_container == nullptr || key == nullptr || property == nullptr) {
        return nullptr;
    }
    CmsEmbeddedContainer* container = nullptr;
    if (CmsEmbeddedContainer::Create(m_container->GetVolume(), this, *key,
                                     property->Definition.RootSize, &container) != api::kOk) {
        return nullptr;
    }
    // One level deeper than the table whose row holds the stream. The tree update prepares deeper
    // containers first, so the stream's new root is in the row before the row's own page is
    // checksummed.
    container->SetNestingDepth(uint16_t(m_container->GetNestingDepth() + 1));
    container->SetFlags(kContainerDeleteFlag | (isNew ? 0 : kContainerEntryMarked) |
                        (rowExists ? kContainerRowExists : 0));
    return container;
}

Result CmsBPlusTable1::MsCreateStream(CmsStream1** out, CmsTrCtx1* ctx, const CmsKey* key,
                                      uint64_t ownerId, uint32_t flags, uint8_t checksumKind) {
    // Tested apart from the other arguments so that the result can be cleared first: every later
    // failure leaves the caller with null.
    if (out == nullptr) {
        return api::kNtInvalidParameter;
    }
    *out = nullptr;
    if (m_container == nullptr || m_container->GetVolume() == nullptr || ctx == nullptr ||
        key == nullptr || key->Length == 0 || checksumKind >= kRefs1ChecksumKinds) {
        return api::kNtInvalidParameter;
    }
    CFileSystemRefs1* volume = m_container->GetVolume();
    api::IBaseLog* log = volume->GetLog();
    const CmsSchemaTable1* schemas = volume->GetSchemaTable();
    const SmsSchemaAndProperty1* property =
        schemas != nullptr ? schemas->Find(kRefs1SchemaStreamExtents) : nullptr;
    if (property == nullptr || (property->Definition.PropertyFlags & kRefs1SchemaRangeTable) == 0) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const bool isNew = (flags & kRefs1StreamCreateNew) != 0;
    CmsEmbeddedContainer* container = CreateStreamContainer(
        ctx, key, property, (flags & kRefs1StreamCreateRowExists) != 0, isNew);
    if (container == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    api::IBaseMemoryManager* mm = MemoryManager();
    // A stream that shares its owner's allocator lives in the owner's tree.
    CmsBPlusTable1* base = (property->Definition.PropertyFlags & kRefs1SchemaSharedAllocator) != 0
                               ? BaseTable()
                               : nullptr;
    auto* runTable =
        new (mm) CmsBPlusTable1(mm, base, container, property, ownerId, false, nullptr, nullptr);
    // Dropped before the null test, so both outcomes are covered: a run table that was made keeps
    // the container itself, and without one this ends it.
    container->Release();
    if (runTable == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    // Must come before CreateIndex, which queues the run table: without a base table, the way up
    // to the record that lists dirty tables leads through this parent.
    runTable->SetParentTable(this);
    runTable->SetStreamChecksumKind(checksumKind);
    auto* stream = new (mm) CmsStream1(mm, runTable);
    if (stream == nullptr) {
        runTable->Release();
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    if (isNew) {
        stream->MarkNew();
        *out = stream;
        return api::kOk;
    }
    stream->MarkOpened();
    CmsBPlusTable1* ownerBase = BaseTable();
    Result status =
        runTable->CreateIndex(ctx, ownerBase != nullptr ? ownerBase->Allocator() : nullptr, nullptr,
                              true, 0, nullptr, false);
    if (status == api::kOk) {
        status = stream->InitFromDisk(ctx);
    }
    if (status != api::kOk) {
        REFS_ERROR(log, status, kSource);
        // The open queued the run table with a reference of its own.
        runTable->ForgetQueuedTreeUpdate();
        // The stream took over the run table, so this one release is enough here.
        stream->Release();
        return status;
    }
    *out = stream;
    return api::kOk;
}

}  // namespace VOZD
