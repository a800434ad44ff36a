// Where a B+ table keeps the root of its index: a page of its own on disk
// (copy on write, referenced by address and checksum), or inside a row of a
// parent table. The table reaches its root, and pins its child pages,
// only through its container.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Container flags.
inline constexpr uint32_t kContainerNoAllocator = 0x1;  // no allocator; tree updates do nothing
inline constexpr uint32_t kContainerDeleteFlag = 0x2;   // read by the B+ table's deletions
inline constexpr uint32_t kContainerCopyOnWrite = 0x4;
inline constexpr uint32_t kContainerRowExists = 0x8;     // the embedded root's row exists
inline constexpr uint32_t kContainerEntryMarked = 0x10;  // the parent's entry holds a root
inline constexpr uint32_t kContainerInTable = 0x20;      // lives inside its table's allocation
inline constexpr uint32_t kContainerObjectTableReserved = 0x40;

class CmsContainerBase : public CmsReferenced {
public:
    ~CmsContainerBase() override = default;

    virtual Result PinRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsIndexRoot1** root,
                           uint32_t pinFlags, SmsPage1** page) = 0;
    virtual Result PrepareWriteRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsIndexRoot1** root,
                                    SmsIndexRoot1** previousRoot, uint32_t pinFlags,
                                    SmsPage1** page, SmsPage1** previousPage) = 0;
    virtual Result LockRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsPage1** page) = 0;
    virtual Result FindIndexHeaderInPage(CmsTrCtx1* ctx, SmsPage1* page, uint32_t rootKind,
                                         SmsIndexHeader1** header) = 0;
    // The end of the bucket holding the root: the page's end by default.
    virtual uint8_t* EndOfRootBucket(SmsPage1* page, uint8_t* root);
    virtual Result DeleteRoot(CmsTrCtx1* ctx, SmsPage1** page) = 0;
    virtual LcnWithChecksum1* GetObjectRecord() { return nullptr; }
    virtual uint64_t GetRootLcn() const { return 0; }
    virtual bool IsRootPage(const SmsPage1* page) const = 0;
    virtual Result ReserveForObjectTableUpdate(CmsTrCtx1* ctx);

    // A child page (not the root) of byteLength bytes; the bucket is the
    // index area behind the page header.
    Result PinChild(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t lcn, uint32_t byteLength,
                    const SmsChecksumBlob* blob, uint8_t** bucket, uint32_t pinFlags,
                    SmsPage1** page);
    // The same for writing: the address may change and is written back.
    Result PrepareWriteChild(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t& lcn,
                             uint32_t byteLength, const SmsChecksumBlob* blob, uint8_t** bucket,
                             uint8_t** previousBucket, uint32_t pinFlags, SmsPage1** page,
                             SmsPage1** previousPage);
    Result DeleteChild(CmsTrCtx1* ctx, SmsPage1* page);
    // Sets the page's update mark and queues a tree update of its table.
    Result SetDirty(CmsTrCtx1* ctx, SmsPage1* page);

    CFileSystemRefs1* GetVolume() const { return m_pVolume; }
    uint16_t GetNestingDepth() const { return m_nestingDepth; }
    void SetNestingDepth(uint16_t depth) { m_nestingDepth = depth; }
    uint32_t GetFlags() const { return m_containerFlags; }
    void SetFlags(uint32_t flags) { m_containerFlags |= flags; }
    void ClearFlags(uint32_t flags) { m_containerFlags &= ~flags; }

protected:
    CmsContainerBase(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm);

    CFileSystemRefs1* m_pVolume;
    uint16_t m_nestingDepth = 0;
    uint32_t m_containerFlags = 0;
};

// The root is a run of pages of its own.
class CmsCowRootContainer : public CmsContainerBase {
public:
    // With an existing reference its address, blob and entries are copied;
    // without one (a new table) the blob is made for the page count in the
    // volume's checksum kind, entries zero. A reference whose blob is
    // damaged gives kNtFileCorrupt from Create.
    static Result Create(CFileSystemRefs1* volume, const LcnWithChecksum1* existing, uint64_t lcn,
                         uint32_t pageCount, CmsCowRootContainer** out);

    Result PinRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsIndexRoot1** root, uint32_t pinFlags,
                   SmsPage1** page) override;
    Result PrepareWriteRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsIndexRoot1** root,
                            SmsIndexRoot1** previousRoot, uint32_t pinFlags, SmsPage1** page,
                            SmsPage1** previousPage) override;
    Result LockRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsPage1** page) override;
    Result FindIndexHeaderInPage(CmsTrCtx1* ctx, SmsPage1* page, uint32_t rootKind,
                                 SmsIndexHeader1** header) override;
    Result DeleteRoot(CmsTrCtx1* ctx, SmsPage1** page) override;
    LcnWithChecksum1* GetObjectRecord() override {
        return reinterpret_cast<LcnWithChecksum1*>(m_objectRecord);
    }
    uint64_t GetRootLcn() const override;
    bool IsRootPage(const SmsPage1* page) const override;
    Result ReserveForObjectTableUpdate(CmsTrCtx1* ctx) override;

    uint32_t GetPageCount() const { return m_pageCount; }
    bool PinnedOnce() const { return m_pinnedOnce != 0; }

private:
    CmsCowRootContainer(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm);

    // The reference with room for two 8-byte entries (a page reference
    // holds one).
    static constexpr uint32_t kEntryRoom = 16;
    uint32_t m_entryRoom = kEntryRoom;
    alignas(8) uint8_t m_objectRecord[16 + kEntryRoom] = {};
    uint32_t m_pageCount = 0;
    uint8_t m_pinnedOnce = 0;
    uint8_t m_newRoot = 0;  // made without a reference: nothing on disk yet

    // The first pin of a root that is on disk, for reading: it reads and
    // verifies the pages. A write goes through the copy on write after it.
    Result PinStoredRootOnce(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint32_t pinFlags);
};

// The payload of the reparent undo record.
struct SmsReparentUndoRecord1 {
    CmsTable1* OldParent;
    uint32_t OldKeyLength;
    uint8_t* OldKey;
    CmsEmbeddedContainer* Container;
    CmsBPlusTable1* MovedTable;
};
static_assert(sizeof(void*) != 8 || sizeof(SmsReparentUndoRecord1) == 40);

// The root lives in the value of a parent table's row.
class CmsEmbeddedContainer : public CmsContainerBase {
public:
    // Takes a reference on the parent and a copy of the key.
    static Result Create(CFileSystemRefs1* volume, CmsTable1* parent, const CmsKey& key,
                         uint32_t rootLength, CmsEmbeddedContainer** out);
    ~CmsEmbeddedContainer() override;

    Result PinRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsIndexRoot1** root, uint32_t pinFlags,
                   SmsPage1** page) override;
    Result PrepareWriteRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsIndexRoot1** root,
                            SmsIndexRoot1** previousRoot, uint32_t pinFlags, SmsPage1** page,
                            SmsPage1** previousPage) override;
    Result LockRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsPage1** page) override;
    Result FindIndexHeaderInPage(CmsTrCtx1* ctx, SmsPage1* page, uint32_t rootKind,
                                 SmsIndexHeader1** header) override;
    uint8_t* EndOfRootBucket(SmsPage1* page, uint8_t* root) override;
    // Embedded roots are not deleted through the container: kNtUnsuccessful.
    Result DeleteRoot(CmsTrCtx1* ctx, SmsPage1** page) override;
    bool IsRootPage(const SmsPage1*) const override { return false; }

    // Inserts the container's row into the parent: data (at least the root
    // length) or root-length zeros. kNtRowExists when it is already there.
    Result InsertRowInParent(CmsTrCtx1* ctx, const CmsRow* data);
    // Moves the row to a new parent under a new key; the undo payload lets
    // an abort give back the old key and parent.
    Result Reparent(CmsTrCtx1* ctx, CmsBPlusTable1* moved, SmsReparentUndoRecord1* undo,
                    CmsTable1* newParent, const CmsKey& newKey);
    // Abort and commit of a reparent (the transaction's undo record).
    void UndoReparent(const SmsReparentUndoRecord1& undo);
    static void CommitReparent(api::IBaseMemoryManager* mm, const SmsReparentUndoRecord1& undo);

    CmsTable1* GetParent() const { return m_pParent; }
    CmsKey GetKey() const;
    uint32_t GetRootLength() const { return m_rootLength; }

private:
    CmsEmbeddedContainer(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm);

    CmsTable1* m_pParent = nullptr;
    uint32_t m_keyLength = 0;
    uint8_t* m_pKey = nullptr;
    uint32_t m_rootLength = 0;
};

}  // namespace VOZD
