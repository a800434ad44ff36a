// What the B+ table's object and lookup sources share: the schema flags they
// read and the few calls into the transaction context, the caches and the
// cursors, kept in one place.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs3/refs3_bptree.h"

namespace VOZD {

// Property flags of a schema the B+ table reads.
inline constexpr uint32_t kRefs3SchemaKeyHints = 0x2;  // range table: director key hints
inline constexpr uint32_t kRefs3SchemaCompactLeaves = 0x4;
inline constexpr uint32_t kRefs3SchemaMasterAllocator = 0x8;
inline constexpr uint32_t kRefs3SchemaSmallAllocator = 0x40;
inline constexpr uint32_t kRefs3SchemaNoContainer = 0x100;
inline constexpr uint32_t kRefs3SchemaContainerAllocator = 0x400;

// Transaction context.
bool Refs3ContextHasFlags(CmsTrCtx* ctx, uint32_t flags);
void Refs3ContextSetFlags(CmsTrCtx* ctx, uint32_t flags, bool set);
Result Refs3RecordUndo(CmsTrCtx* ctx, CmsBPlusTable* table, uint32_t operation);
Result Refs3BeginAction(CmsTrCtx* ctx, SmsTopLevelAction** action);
void Refs3EndAction(CmsTrCtx* ctx, SmsTopLevelAction* action, bool commit);
Result Refs3CommitContext(CmsTrCtx* ctx);
void Refs3AddActiveInTree(CmsTrCtx* ctx, CmsBPlusTable* table);
Result Refs3AcquireTree(CmsTrCtx* ctx, CmsBPlusTable* table, CmsBPlusTable* owner);
bool Refs3ContextAllowsBinding(CmsTrCtx* ctx);
SmsBindable* Refs3ContextBoundSet(CmsTrCtx* ctx);

// Caches.
SmsCacheInfo* Refs3NewCacheInfo(api::IBaseMemoryManager* mm);
void Refs3FreeCacheInfo(api::IBaseMemoryManager* mm, SmsCacheInfo* info);
Result Refs3InitPageTable(SmsCacheInfo* info, api::IBaseMemoryManager* mm, uint32_t size);
void Refs3FreeContainerRangeMap(api::IBaseMemoryManager* mm, CmsContainerRangeMap* map);
void Refs3DiscardTablePages(CmsTrCtx* ctx, SmsCacheInfo* info, CmsBPlusTable* table);
void Refs3DoomTablePins(CmsTransactionCore* core, CmsPinCache* cache, CmsBPlusTable* table,
                        uint32_t value);
void Refs3DataBytes(const CmsData* data, const uint8_t** bytes, uint32_t* length);

}  // namespace VOZD
