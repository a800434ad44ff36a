// The object table of a ReFS 1.x volume: a B+ table that maps every
// persistent table's identifier to its root page and the root's checksum,
// and beside it the parent-child table of which table lies under which.
// It also holds the reservation each later row update needs and the counter
// new object numbers are taken from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// A page reference: the page number, then a checksum blob (8-byte head whose
// u32 at byte 4 is the checksum length) and its checksum bytes; room here
// for the 8 bytes of a CRC-64 of a 16 KiB page. Copied as 16 + the blob's
// checksum length bytes; a length read from disk is checked before a copy.
struct LcnWithChecksum1 {
    uint64_t Lcn;
    SmsChecksumBlob Blob;
    uint8_t Checksum[8];

    static constexpr uint32_t kHeadLength = 16;

    SmsChecksumBlob* ChecksumBlob() { return &Blob; }
    const SmsChecksumBlob* ChecksumBlob() const { return &Blob; }
    uint32_t StoredChecksumLength() const { return Blob.ChecksumLength; }
    // Bytes a copy of the reference takes.
    uint64_t CopyLength() const { return kHeadLength + uint64_t{Blob.ChecksumLength}; }
};
static_assert(sizeof(LcnWithChecksum1) == 24);
static_assert(offsetof(LcnWithChecksum1, Blob) == 8);
static_assert(offsetof(LcnWithChecksum1, Checksum) == 16);

// Object numbers of the object table and the parent-child table.
inline constexpr uint64_t kRefs1ObjectTableObject = 2;
inline constexpr uint64_t kRefs1ParentChildObject = 3;
// New volumes take object numbers above this; opened ones keep the last key
// only when it lies above kRefs1LastObjectFloor.
inline constexpr uint64_t kRefs1FirstObjectId = 0x500;
inline constexpr uint64_t kRefs1LastObjectFloor = 0x4FF;

// Transaction-context flag held while the object table changes its rows.
inline constexpr uint32_t kRefs1CtxObjectTableUpdate = 0x200000;

// A parent-child row: key and value are both these 32 bytes.
struct SmsParentChildRow1 {
    SmsBigIdentifier1 Parent;
    SmsBigIdentifier1 Child;
};
static_assert(sizeof(SmsParentChildRow1) == 32);
static_assert(offsetof(SmsParentChildRow1, Child) == 16);

// The reservation arithmetic, kept apart so it can be checked alone.
// U = (object table height + 1) × (2 × allocator table height + 1), raised
// to a multiple of 2^granularityShift.
uint64_t Refs1ObjectTableUpdateUnit(uint32_t objectTableHeight, uint32_t allocatorTableHeight,
                                    uint32_t granularityShift);

class CmsObjectTable1 {
public:
    CmsObjectTable1(api::IBaseMemoryManager* mm, CFileSystemRefs1* volume);
    ~CmsObjectTable1();
    CmsObjectTable1(const CmsObjectTable1&) = delete;
    CmsObjectTable1& operator=(const CmsObjectTable1&) = delete;

    // Open (open true) or create the two tables; each commits its own
    // transaction on success and aborts it on failure.
    Result InitializeTable(CmsTrCtx1* ctx, bool open, LcnWithChecksum1* root);
    Result InitializeParentChildTable(CmsTrCtx1* ctx, bool open, LcnWithChecksum1* root);
    // Stops both tables' caching and drops them.
    void Shutdown();

    // Reserves clusters for one more row update; leaves PendingUpdates as it
    // was when the volume cannot grant them.
    Result ReserveForObjectTableUpdate(CmsTrCtx1* ctx);
    // Brings the reservation to what the pending updates need (a checkpoint
    // switching contexts).
    void AdjustReservationForObjectTableUpdate(CFileSystemRefs1* volume,
                                               SmsCheckpointContext1* context);

    // Makes the pages on a row's path writable before the tree update
    // rewrites it; kNtNotFound when the row is missing (the caller adds it).
    Result PreCowIdentifier(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier);
    Result PreCowParentChildLink(CmsTrCtx1* ctx, const SmsBigIdentifier1& oldParent,
                                 const SmsBigIdentifier1& child,
                                 const SmsBigIdentifier1& newParent);
    // Root page number of a table; kNtNotFound when absent.
    Result GetLcnOfIdentifier(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier, uint64_t* lcn);
    // Inserts a table's row (value length 16 + the blob's checksum length).
    Result AddIdentifierAtLcn(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier,
                              const LcnWithChecksum1& record);
    // Replaces a table's row with a new root reference.
    Result UpdateIdentifier(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier,
                            const LcnWithChecksum1& record);
    // Deletes a table's row.
    Result DeleteIdentifier(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier);
    // Copies the row value of table {0, objectNumber}; a stored value longer
    // than out, or shorter than its own blob says, is kNtFileCorrupt.
    Result GetObjectRecordOfIdentifier(CmsTrCtx1* ctx, uint64_t objectNumber,
                                       LcnWithChecksum1* out);
    // Moves the link {oldParent, child} to {newParent, child}; nothing is
    // inserted when the old link is missing.
    Result UpdateParentChildLink(CmsTrCtx1* ctx, const SmsBigIdentifier1& oldParent,
                                 const SmsBigIdentifier1& child,
                                 const SmsBigIdentifier1& newParent);
    // Inserts the link {parent, child} (split percent 98).
    Result AddParentChildLink(CmsTrCtx1* ctx, const SmsBigIdentifier1& parent,
                              const SmsBigIdentifier1& child);

    CmsBPlusTable1* Table() const { return m_table; }
    CmsBPlusTable1* ParentChildTable() const { return m_parentChild; }
    SmsBigIdentifier1& LastObjectId() { return m_lastObjectId; }
    int32_t PendingUpdates() const { return m_pendingUpdates; }
    void SetPendingUpdates(int32_t pending) { m_pendingUpdates = pending; }

private:
    Result InitializeOne(CmsTrCtx1* ctx, bool open, LcnWithChecksum1* root, uint64_t objectNumber,
                         uint32_t schemaId, CmsBPlusTable1** target);
    uint64_t UpdateUnit() const;

    api::IBaseMemoryManager* m_pMM;
    CFileSystemRefs1* m_volume;
    SmsBigIdentifier1 m_lastObjectId = {0, kRefs1FirstObjectId};
    CmsBPlusTable1* m_table = nullptr;
    CmsBPlusTable1* m_parentChild = nullptr;
    int32_t m_pendingUpdates = 0;
};

}  // namespace VOZD
