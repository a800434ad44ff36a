// A B+ table kept in two copies that survive the failure of one.
//
// Reads go to the first copy, changes to both; a copy that answers corrupt
// (kNtCorruptTable, or a page that failed its checksum) is marked failed
// (table flag 0x20000000) when the volume allows it, and the work goes on
// with the other copy alone. With both failed every routed operation
// answers kNtFailoverFailed. A routed change that fails is taken back on
// both copies.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_table.h"

namespace VOZD {

// Volume flags (CFileSystemRefs) the routing reads.
inline constexpr uint32_t kRefs3VolumeMayFailCopies = 0x2;  // mark a corrupt copy failed
inline constexpr uint32_t kRefs3VolumeSingleCopyModes = 0x1E;
inline constexpr uint32_t kRefs3VolumeMarkWithCompanion = 0x40000000;

// Copy selection of one routed operation.
inline constexpr uint32_t kRefs3FailoverFirst = 1;
inline constexpr uint32_t kRefs3FailoverSecond = 2;
inline constexpr uint32_t kRefs3FailoverBoth = 3;

struct SmsFailoverParams;

class CmsFailoverBPlusTable : public CmsTable {
public:
    // Attempts of one routed operation, when the volume allows no copy to
    // be marked failed, before it answers kNtCorruptTable.
    static constexpr uint32_t kMaxAttempts = 4;

    // Reference count 1, table flags 0, no property definition, attempt
    // counter 1; the copies come with SetCopies.
    CmsFailoverBPlusTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume);
    // Drops the references on both copies.
    ~CmsFailoverBPlusTable() override;

    // Takes one reference on each copy; the first becomes the current copy.
    void SetCopies(CmsBPlusTable* first, CmsBPlusTable* second, const SmsBigIdentifier& firstId,
                   const SmsBigIdentifier& secondId);

    Result UninitializeCaching(CmsBPlusTable* table) override;
    Result UpdateDataWithRoot(CmsTrCtx* ctx, const void* data, uint32_t length,
                              uint32_t offset) override;
    Result PinDataWithRoot(CmsTrCtx* ctx, bool write, void** data, uint32_t* length,
                           SmsLookupStack* stack, bool flag) override;
    Result Enumerate(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags, CmsRowWithBuffer* out,
                     uint8_t level) override;
    Result IsEmpty(CmsTrCtx* ctx) override;
    bool IsDescendantOf(const CmsTable* table) const override;
    CmsCompositeBase* GetComposite() override;
    Result EnterTree(CmsTrCtx* ctx) override;
    Result UpdateTree(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint, uint32_t flags,
                      uint64_t* value, bool* done) override;
    Result UpdateTreeForDurabilityOnly(CmsTrCtx* ctx, uint32_t flags, bool* done) override;
    // Not supported: the copies are opened by InitializeTablesWithCaching.
    Result CreateIndex(CmsTrCtx* ctx, CmsAllocatorBase* allocator,
                       const SmsBigIdentifier* identifier, bool open, uint8_t level,
                       SmsIndexEntry* entry, bool force, const CmsData* data) override;
    Result FindInIndex(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out, uint32_t flags,
                       SmsQuickIndex* quick) override;
    Result FindLastInIndex(CmsTrCtx* ctx, CmsRowWithBuffer* out) override;
    Result PinInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                      SmsLookupStack* stack, SmsQuickIndex* quick) override;
    Result PinNextInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, uint32_t flags2,
                          CmsRow* row, SmsLookupStack* stack, SmsQuickIndex* quick) override;
    Result EnumerateWithCursor(CmsTrCtx* ctx, CmsTableCursor* cursor, int8_t level) override;
    void EnumerateWithCursorClean(CmsTransactionCore* core, CmsTableCursor* cursor) override;
    Result AddToIndex(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent, uint32_t zeroTail,
                      SmsQuickIndex* quick, SmsPreAllocatedRow* preAllocated, uint64_t* limit,
                      uint32_t flags) override;
    Result DeleteFromIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags) override;
    Result UpdateInIndex(CmsTrCtx* ctx, const CmsRow* row) override;

    // Queues both copies for the tree update (the second first).
    Result EnqueueTreeUpdate(CmsTrCtx* ctx);
    // Opens (open true) or creates both copies; a corrupt copy is marked
    // failed and does not stop the other.
    Result InitializeTablesWithCaching(CmsTrCtx* ctx, bool open, uint32_t mediaType);
    // Reads the repair marker of one copy's root into table flag 0x20000000.
    Result TriageQueryRepairMarker(CmsTrCtx* ctx, CmsBPlusTable* copy);

    CmsBPlusTable* FirstCopy() const { return m_first; }
    CmsBPlusTable* SecondCopy() const { return m_second; }
    CmsBPlusTable* CurrentCopy() const { return m_current; }
    void SetCurrentCopy(CmsBPlusTable* copy) { m_current = copy; }
    const SmsBigIdentifier& FirstIdentifier() const { return m_firstId; }
    const SmsBigIdentifier& SecondIdentifier() const { return m_secondId; }
    uint32_t AttemptCounter() const { return m_attempts; }
    static bool IsCopyFailed(const CmsTable* copy);

    // One routed operation on one copy, and what releases what it left held.
    using Action = Result (*)(CmsFailoverBPlusTable* self, CmsTrCtx* ctx, CmsBPlusTable* copy,
                              void* record);
    using Cleanup = void (*)(CmsFailoverBPlusTable* self, CmsTrCtx* ctx, CmsBPlusTable* copy,
                             void* record);
    Result InvokeTableMethod(CmsTrCtx* ctx, Action action, Cleanup cleanup,
                             SmsFailoverParams* params);

private:
    uint32_t VolumeFlags() const;
    // Whether the current copy's companion record carries flag 8.
    bool CurrentCompanionMarked() const;
    void EndAttempt(CmsBPlusTable* corrupt, uint32_t attemptSeen);
    // The healthy copy that answers alone (made current), null when none.
    CmsBPlusTable* HealthyCopy();
    // The copy reads and passed-on operations use: the first while healthy.
    CmsBPlusTable* ReadCopy();
    Result ReadRepairMarker(CmsTrCtx* ctx, CmsBPlusTable* copy);

    CFileSystemRefs* m_volume;
    CmsBPlusTable* m_first = nullptr;
    CmsBPlusTable* m_second = nullptr;
    CmsBPlusTable* m_current = nullptr;
    SmsBigIdentifier m_firstId{};
    SmsBigIdentifier m_secondId{};
    uint32_t m_attempts = 1;
};

}  // namespace VOZD
