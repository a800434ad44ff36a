// The holders of table roots: composites of the checkpoint record and of rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Composite flags.
inline constexpr uint32_t kCompositeNoAllocator = 0x1;  // no allocator chosen for new tables
inline constexpr uint32_t kCompositeCopyOnWrite = 0x4;
inline constexpr uint32_t kCompositeRowExists = 0x8;     // the parent row exists
inline constexpr uint32_t kCompositeWritePinned = 0x10;  // the root was pinned for writing
inline constexpr uint32_t kCompositeTreeQueued = 0x20;   // a write pin queued a tree update
inline constexpr uint32_t kCompositeInTable = 0x40;      // lives inside its table's allocation
inline constexpr uint32_t kCompositeObjectReserved = 0x100;
inline constexpr uint32_t kCompositeParentChildReserved = 0x200;

// The key kind a composite answers when it has no key of its own.
inline constexpr uint32_t kCompositeNoKeyKind = 0xE030;

// The root memorized at checkpoint time for an older view of the table.
struct SmsMemorizedRoot {
    uint32_t Generation;  // 0: nothing memorized
    SmsPage* Page;        // pinned while memorized
    SmsIndexRoot* Root;
};

class CmsCompositeBase : public CmsReferenced {
public:
    ~CmsCompositeBase() override;

    virtual Result PinRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root, uint32_t pinFlags,
                           SmsPage** page) = 0;
    virtual Result PrepareWriteRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root,
                                    SmsIndexRoot** previousRoot, uint32_t pinFlags, SmsPage** page,
                                    SmsPage** previousPage) = 0;
    virtual Result LockRoot(CmsTrCtx* ctx, SmsView* view, SmsPage** page) = 0;
    virtual Result FindIndexHeaderInPage(CmsTrCtx* ctx, SmsPage* page, uint32_t keyKind,
                                         SmsIndexHeader** header) = 0;
    // The end of the bucket holding the root: the page's end by default.
    virtual uint8_t* EndOfRootBucket(SmsPage* page, uint8_t* root);
    virtual void UpdateRootForTreeUpdate(SmsPage*) {}
    // Marks the page deleted in the table's current generation and counts
    // its runs as freed on the outermost table.
    virtual Result DeleteChild(CmsTrCtx* ctx, SmsPage* page);
    // Makes the page dirty in the view and queues a tree update of its table.
    virtual Result SetDirty(CmsTrCtx* ctx, SmsView* view, SmsPage* page);
    virtual LcnWithChecksum* GetObjectRecord() { return nullptr; }
    virtual uint64_t GetRootLcn() const { return 0; }
    virtual LcnTuple GetRootLcnTuple() const { return LcnTuple{}; }
    virtual void GetCanonicalKeyPart(uint32_t level, CmsKey* key, uint32_t* keyKind) const;
    virtual bool IsRootPage(const SmsPage* page) const;
    virtual void Unk_78() {}
    virtual Result ReserveForObjectTableUpdate(CmsTrCtx* ctx);
    virtual Result ReserveForParentChildTableUpdate(CmsTrCtx* ctx);

    // A child page (not the root) of byteLength bytes; the bucket is the
    // page body behind the 80-byte header.
    Result PinChild(CmsTrCtx* ctx, SmsView* view, LcnTuple& tuple, uint32_t byteLength,
                    const SmsChecksumBlob* blob, uint8_t** bucket, uint32_t pinFlags,
                    SmsPage** page, SmsPage* handedOver = nullptr);
    // The same for writing (copy on write: the tuple may change and is
    // written back; an empty tuple makes a new page).
    Result PrepareWriteChild(CmsTrCtx* ctx, SmsView* view, LcnTuple& tuple, uint32_t byteLength,
                             const SmsChecksumBlob* blob, uint8_t** bucket,
                             uint8_t** previousBucket, uint32_t pinFlags, SmsPage** page,
                             SmsPage** previousPage, SmsPage* handedOver = nullptr);
    // Pins the root for the dirty-table entry's generation and keeps it as
    // the memorized root of that generation.
    Result MemorizeRoot(CmsTrCtx* ctx, SmsView* view, SmsDirtyTableEntry* entry);
    // Drops the memorized root (its pin).
    void ForgetMemorizedRoot(CmsTransactionCore* core);
    const SmsMemorizedRoot& Memorized() const { return m_memorized; }
    uint32_t CanonicalKeyLength() const;
    void ReleaseContainer();

    CFileSystemRefs* GetVolume() const { return m_pVolume; }
    uint32_t GetDepth() const { return m_depth; }
    void SetDepth(uint32_t depth) { m_depth = depth; }
    uint32_t GetFlags() const { return m_compositeFlags; }
    void SetFlags(uint32_t flags) { m_compositeFlags |= flags; }
    void ClearFlags(uint32_t flags) { m_compositeFlags &= ~flags; }

protected:
    CmsCompositeBase(CFileSystemRefs* volume, api::IBaseMemoryManager* mm);
    // True when the view names an older generation of its table that has a
    // memorized root.
    bool IsOlderView(const SmsView* view) const;

    uint32_t m_depth = 0;
    uint32_t m_compositeFlags = 0;
    CFileSystemRefs* m_pVolume;
    SmsMemorizedRoot m_memorized{};
};

// The root on pages of its own, referenced from the checkpoint record or
// the object table.
class CmsCowRootComposite : public CmsCompositeBase {
public:
    // Room for checksum entries in the object record.
    static constexpr uint32_t kEntryRoom = 128;

    // With an existing reference its tuple, blob header and entries are
    // copied (kNtFileCorrupt when its blob does not fit the room); without
    // one the tuple is taken and a blob made for clusters << cluster shift
    // bytes in the volume's metadata checksum kind.
    static Result Create(CFileSystemRefs* volume, const LcnWithChecksum* existing,
                         const LcnTuple& tuple, uint32_t clusters, CmsCowRootComposite** out);

    Result PinRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root, uint32_t pinFlags,
                   SmsPage** page) override;
    Result PrepareWriteRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root,
                            SmsIndexRoot** previousRoot, uint32_t pinFlags, SmsPage** page,
                            SmsPage** previousPage) override;
    Result LockRoot(CmsTrCtx* ctx, SmsView* view, SmsPage** page) override;
    Result FindIndexHeaderInPage(CmsTrCtx* ctx, SmsPage* page, uint32_t keyKind,
                                 SmsIndexHeader** header) override;
    void UpdateRootForTreeUpdate(SmsPage* page) override;
    LcnWithChecksum* GetObjectRecord() override {
        return reinterpret_cast<LcnWithChecksum*>(m_objectRecord);
    }
    uint64_t GetRootLcn() const override;
    LcnTuple GetRootLcnTuple() const override;
    bool IsRootPage(const SmsPage* page) const override;
    Result ReserveForObjectTableUpdate(CmsTrCtx* ctx) override;
    Result ReserveForParentChildTableUpdate(CmsTrCtx* ctx) override;

    // Pins the memorized root of an older view; the previous page is the
    // same page pinned once more.
    Result PinMemorizedRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root,
                            SmsIndexRoot** previousRoot, uint32_t pinFlags, SmsPage** page,
                            SmsPage** previousPage);

    uint32_t GetClusterCount() const { return m_clusterCount; }
    bool PinnedOnce() const { return m_pinnedOnce != 0; }
    const SmsChecksumBlob* GetBlob() const;

private:
    CmsCowRootComposite(CFileSystemRefs* volume, api::IBaseMemoryManager* mm);

    uint32_t m_entryRoom = kEntryRoom;
    // LcnWithChecksum: tuple, blob header, then the entry room.
    alignas(8) uint8_t m_objectRecord[sizeof(LcnTuple) + 8 + kEntryRoom] = {};
    uint32_t m_clusterCount = 0;
    uint8_t m_pinnedOnce = 0;
    uint8_t m_newRoot = 0;  // made without a reference: nothing on disk yet

    // Pin of the current root page for the flags, first pin or later.
    Result PinCurrent(CmsTrCtx* ctx, SmsView* view, uint32_t pinFlags, SmsPage** page,
                      SmsPage** previousPage);
};

// The payload of the reparent undo record (undo 18).
struct SmsReparentUndoRecord {
    CmsTable* OldParent;
    uint32_t OldKeyLength;
    uint8_t* OldKey;
    CmsEmbeddedComposite* Composite;
    CmsBPlusTable* MovedTable;
};
static_assert(sizeof(void*) != 8 || sizeof(SmsReparentUndoRecord) == 40);

// The root lives in the value of a parent table's row.
class CmsEmbeddedComposite : public CmsCompositeBase {
public:
    // Takes a reference on the parent and a copy of the key; the depth is
    // the parent's composite depth plus one.
    static Result Create(CFileSystemRefs* volume, CmsTable* parent, const CmsKey& key,
                         uint32_t rootLength, CmsEmbeddedComposite** out);
    ~CmsEmbeddedComposite() override;

    Result PinRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root, uint32_t pinFlags,
                   SmsPage** page) override;
    Result PrepareWriteRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root,
                            SmsIndexRoot** previousRoot, uint32_t pinFlags, SmsPage** page,
                            SmsPage** previousPage) override;
    Result LockRoot(CmsTrCtx* ctx, SmsView* view, SmsPage** page) override;
    Result FindIndexHeaderInPage(CmsTrCtx* ctx, SmsPage* page, uint32_t keyKind,
                                 SmsIndexHeader** header) override;
    uint8_t* EndOfRootBucket(SmsPage* page, uint8_t* root) override;
    void UpdateRootForTreeUpdate(SmsPage* page) override;
    void GetCanonicalKeyPart(uint32_t level, CmsKey* key, uint32_t* keyKind) const override;
    bool IsRootPage(const SmsPage*) const override { return false; }

    // Inserts the composite's row into the parent: data (at least the root
    // length) or root-length zeros. kNtRowExists when it is already there.
    Result InsertRowInParent(CmsTrCtx* ctx, const CmsRow* data);
    // Moves the row to a new parent under a new key (undo 18 gives back the
    // old key and parent on abort).
    Result Reparent(CmsTrCtx* ctx, CmsBPlusTable* moved, SmsReparentUndoRecord* undo,
                    CmsTable* newParent, const CmsKey& newKey);
    void UndoReparent(const SmsReparentUndoRecord& undo);
    static void CommitReparent(api::IBaseMemoryManager* mm, const SmsReparentUndoRecord& undo);

    CmsTable* GetParent() const { return m_pParent; }
    CmsKey GetKey() const { return CmsKey{m_keyLength, m_pKey}; }
    uint32_t GetRootLength() const { return m_rootLength; }
    const LcnTuple& GetMemorizedTuple() const { return m_memorizedTuple; }

private:
    CmsEmbeddedComposite(CFileSystemRefs* volume, api::IBaseMemoryManager* mm);

    CmsTable* m_pParent = nullptr;
    uint32_t m_keyLength = 0;
    uint8_t* m_pKey = nullptr;
    uint32_t m_rootLength = 0;
    LcnTuple m_memorizedTuple{};
};

// The undo of a reparent, for the undo dispatch; the install function sets
// its row (abort gives back key and parent, commit frees the old ones).
Result Refs3UndoReparent(CmsTrCtx* ctx, SmsUndoRecord* record);
void Refs3InstallRootUndoHandlers();

}  // namespace VOZD
