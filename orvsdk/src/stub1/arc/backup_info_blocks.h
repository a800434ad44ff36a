// The three layouts of the "BKP:" information block of a backup index
// file. Every layout is one 16384-byte buffer holding the same leading
// fields; the super layout keeps its texts in a heap inside the block, the
// plain and short layouts in whole locator slots and a strings area at the
// end. Blocks read from a file are checked before any of their counts or
// offsets is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/api/result_codes.h"
#include "orv/acts.h"

namespace StubBackupInfoIndex {

class CBackupIndexBlock;

inline constexpr uint32_t kInfoSize = 16384;
inline constexpr uint32_t kInfoVersionPlain = 0x20111118;
inline constexpr uint32_t kInfoVersionSuper = 0x20121212;
inline constexpr uint32_t kMarkerA = 0x2A2A2A2A;
inline constexpr uint32_t kMarkerB = 0x2B2B2B2B;
inline constexpr uint32_t kSuperEndMarker = 0x2D2D2D3C;

// Layout verdicts of Validate.
inline constexpr uint32_t kTryPlain = 0x11039;
inline constexpr uint32_t kTryShort = 0x11038;
inline constexpr uint32_t kOldVersion = api::kEngIndexVersion;
// Counts or offsets of a stored block that do not fit it.
inline constexpr uint32_t kBadInfoBlock = kArcErrNoIndexFile;
inline constexpr uint32_t kNoRoom = 0x12027;

// Archive types.
inline constexpr uint32_t kTypePartition = 1;
inline constexpr uint32_t kTypePartitionIncrement = 2;
inline constexpr uint32_t kTypeDisk = 4;
inline constexpr uint32_t kTypeMultiIncrement = 8;

class IBackupInfoBlock {
public:
    // A zeroed buffer of `size` bytes with the block header; `defaults`
    // adds the version, flags and markers of a new block.
    virtual uint32_t Initialize(uint32_t size, bool defaults) = 0;
    virtual uint8_t* QueryBuffer(uint32_t* size) = 0;
    virtual uint32_t Validate() = 0;
    virtual uint32_t BlockVersion() const = 0;
    virtual uint32_t ArchGuidLo() const = 0;
    virtual uint32_t ArchGuidHi() const = 0;
    virtual uint32_t BaseGuidLo() const = 0;
    virtual uint32_t BaseGuidHi() const = 0;
    virtual uint32_t PartGuidLo() const = 0;
    virtual uint32_t PartGuidHi() const = 0;
    virtual uint32_t Children() const = 0;
    virtual uint32_t Generation() const = 0;
    virtual uint32_t ArchiveType() const = 0;
    virtual bool CanBeIncremented() const = 0;
    virtual bool CanIncrementChildren() const = 0;
    virtual void SetCanIncrementChildren(bool on) = 0;
    virtual void SetArchiveGuid(uint32_t low, uint32_t high) = 0;
    virtual void SetArchiveBaseGuid(uint32_t low, uint32_t high) = 0;
    virtual void SetArchivePartGuid(uint32_t low, uint32_t high) = 0;
    virtual void SetArcType(uint32_t type) = 0;
    virtual void SetChildren(uint32_t count) = 0;
    virtual void SetGeneration(uint32_t generation) = 0;
    virtual void SetCanIncremented(bool on) = 0;
    // Null when absent.
    virtual const char* ArchivePath() const = 0;
    virtual const char* BaseIndexPath() const = 0;
    virtual const char* ParentIndexPath() const = 0;
    virtual uint32_t SetArchivePath(const char* path) = 0;
    virtual uint32_t SetBaseIndexPath(const char* path) = 0;
    virtual uint32_t SetParentIndexPath(const char* path) = 0;
    virtual uint32_t SetIncrementIndexPath(const char* path) = 0;
    // New locators carrying the stored path (empty when there is none).
    virtual std::unique_ptr<_STUB_FILE_INFO> GetPrevIndexFileInfo() const = 0;
    virtual std::unique_ptr<_STUB_FILE_INFO> GetChildIndexFileInfo(uint32_t index) const = 0;
    virtual uint32_t AddChildIndexFileInfo(const char* path) = 0;
    virtual uint32_t DeleteChildIndexFileInfo(const char* path) = 0;
    // The comment, exclude list and writer list of a backup's record.
    virtual uint32_t AddInfoStrings(const _BACKUP_INFO* record) = 0;
    // The lists of the other block's information block, this comment.
    virtual uint32_t AddCommentStrings(const char* comment, CBackupIndexBlock* other) = 0;
    // Null (length 0) when absent or empty.
    virtual const uint8_t* GetExcludes(uint32_t* length) const = 0;
    virtual const uint8_t* GetVssWriters(uint32_t* length) const = 0;
    virtual const uint8_t* GetAdditionalData(uint32_t* length) const = 0;
    virtual ~IBackupInfoBlock() = default;
};

// The fields every layout shares.
class InfoBlockBase : public IBackupInfoBlock {
public:
    uint8_t* QueryBuffer(uint32_t* size) override;
    uint32_t BlockVersion() const override { return U32(32); }
    uint32_t ArchGuidLo() const override { return U32(36); }
    uint32_t ArchGuidHi() const override { return U32(40); }
    uint32_t BaseGuidLo() const override { return U32(44); }
    uint32_t BaseGuidHi() const override { return U32(48); }
    uint32_t PartGuidLo() const override { return U32(52); }
    uint32_t PartGuidHi() const override { return U32(56); }
    uint32_t Children() const override { return U32(60); }
    uint32_t Generation() const override { return U32(64); }
    uint32_t ArchiveType() const override { return U32(70); }
    bool CanBeIncremented() const override { return Byte(68) != 0; }
    bool CanIncrementChildren() const override { return Byte(69) != 0; }
    void SetCanIncrementChildren(bool on) override { SetByte(69, on); }
    void SetArchiveGuid(uint32_t low, uint32_t high) override { Set2(36, low, high); }
    void SetArchiveBaseGuid(uint32_t low, uint32_t high) override { Set2(44, low, high); }
    void SetArchivePartGuid(uint32_t low, uint32_t high) override { Set2(52, low, high); }
    void SetArcType(uint32_t type) override { Set32(70, type); }
    void SetChildren(uint32_t count) override { Set32(60, count); }
    void SetGeneration(uint32_t generation) override { Set32(64, generation); }
    void SetCanIncremented(bool on) override { SetByte(68, on); }
    uint32_t AddInfoStrings(const _BACKUP_INFO* record) override;
    uint32_t AddCommentStrings(const char* comment, CBackupIndexBlock* other) override;

protected:
    uint32_t StartBuffer(uint32_t size, uint32_t fixedPayload, uint32_t version, bool defaults);
    uint32_t U32(size_t at) const;
    uint8_t Byte(size_t at) const { return m_buf ? m_buf[at] : 0; }
    void Set32(size_t at, uint32_t v);
    void Set2(size_t at, uint32_t low, uint32_t high) {
        Set32(at, low);
        Set32(at + 4, high);
    }
    void SetByte(size_t at, bool on) {
        if (m_buf) {
            m_buf[at] = on ? 1 : 0;
        }
    }
    // Writes the three texts; each is (bytes, length), null for none.
    virtual uint32_t PutStrings(const uint8_t* comment, uint32_t commentLength,
                                const uint8_t* excludes, uint32_t excludesLength,
                                const uint8_t* writers, uint32_t writersLength) = 0;

    std::unique_ptr<uint8_t[]> m_buf;
};

// Plain and short layouts: four locator slots, markers, a strings area
// descriptor, then child slots.
class SlotInfoBlock : public InfoBlockBase {
public:
    uint32_t Initialize(uint32_t size, bool defaults) override;
    const char* ArchivePath() const override { return SlotPath(0); }
    const char* BaseIndexPath() const override { return SlotPath(1); }
    const char* ParentIndexPath() const override { return SlotPath(2); }
    uint32_t SetArchivePath(const char* path) override { return PutSlotPath(0, path); }
    uint32_t SetBaseIndexPath(const char* path) override { return PutSlotPath(1, path); }
    uint32_t SetParentIndexPath(const char* path) override { return PutSlotPath(2, path); }
    uint32_t SetIncrementIndexPath(const char* path) override { return PutSlotPath(3, path); }
    std::unique_ptr<_STUB_FILE_INFO> GetPrevIndexFileInfo() const override;
    std::unique_ptr<_STUB_FILE_INFO> GetChildIndexFileInfo(uint32_t index) const override;
    uint32_t AddChildIndexFileInfo(const char* path) override;
    uint32_t DeleteChildIndexFileInfo(const char* path) override;
    const uint8_t* GetExcludes(uint32_t* length) const override;
    const uint8_t* GetVssWriters(uint32_t* length) const override;
    const uint8_t* GetAdditionalData(uint32_t* length) const override;

    // Child slots between the fixed part and the strings area.
    uint32_t ChildRoom() const;
    size_t MarkerOffset() const { return 74 + 4 * m_slot; }
    size_t ChildOffset(uint32_t i) const { return MarkerOffset() + 16 + size_t(i) * m_slot; }

protected:
    SlotInfoBlock(uint32_t slot, uint32_t fixedPayload) : m_slot(slot), m_fixed(fixedPayload) {}
    // Stored counts and offsets that fit the block.
    uint32_t CheckGeometry() const;
    uint32_t PutStrings(const uint8_t* comment, uint32_t commentLength, const uint8_t* excludes,
                        uint32_t excludesLength, const uint8_t* writers,
                        uint32_t writersLength) override;

private:
    size_t PathSize() const { return m_slot > 1024 + 165 ? 1024 : m_slot - 165; }
    const char* PathAt(size_t slotOffset) const;
    const char* SlotPath(int i) const { return PathAt(74 + size_t(i) * m_slot); }
    uint32_t PutPathAt(size_t slotOffset, const char* path);
    uint32_t PutSlotPath(int i, const char* path) {
        return PutPathAt(74 + size_t(i) * m_slot, path);
    }
    // Item k of the strings area: 0 comment, 1 excludes, 2 writers.
    const uint8_t* StringItem(int k, uint32_t* length) const;

    uint32_t m_slot;
    uint32_t m_fixed;
};

class BackupInfoBlockImpl : public SlotInfoBlock {
public:
    BackupInfoBlockImpl() : SlotInfoBlock(1843, 0x2439) {}
    uint32_t Validate() override;
};

class BackupInfoBlock_S_Impl : public SlotInfoBlock {
public:
    BackupInfoBlock_S_Impl() : SlotInfoBlock(425, 0x887) {}
    uint32_t Validate() override;
};

class SuperInfoBlockImpl : public InfoBlockBase {
public:
    static constexpr size_t kHeap = 150;
    static constexpr uint32_t kHeapSize = 16230;

    uint32_t Initialize(uint32_t size, bool defaults) override;
    uint32_t Validate() override;
    const char* ArchivePath() const override { return Text(102); }
    const char* BaseIndexPath() const override { return Text(106); }
    const char* ParentIndexPath() const override { return Text(110); }
    uint32_t SetArchivePath(const char* path) override { return PutText(102, path); }
    uint32_t SetBaseIndexPath(const char* path) override { return PutText(106, path); }
    uint32_t SetParentIndexPath(const char* path) override { return PutText(110, path); }
    uint32_t SetIncrementIndexPath(const char* path) override { return PutText(114, path); }
    std::unique_ptr<_STUB_FILE_INFO> GetPrevIndexFileInfo() const override;
    std::unique_ptr<_STUB_FILE_INFO> GetChildIndexFileInfo(uint32_t index) const override;
    uint32_t AddChildIndexFileInfo(const char* path) override;
    uint32_t DeleteChildIndexFileInfo(const char* path) override;
    const uint8_t* GetExcludes(uint32_t* length) const override { return Item(118, length); }
    const uint8_t* GetVssWriters(uint32_t* length) const override { return Item(122, length); }
    const uint8_t* GetAdditionalData(uint32_t* length) const override { return Item(126, length); }
    // The child path at heap offset `at` (its length word before it).
    const char* ChildAt(uint32_t at) const;

protected:
    uint32_t PutStrings(const uint8_t* comment, uint32_t commentLength, const uint8_t* excludes,
                        uint32_t excludesLength, const uint8_t* writers,
                        uint32_t writersLength) override;

private:
    const char* Text(size_t slot) const;
    uint32_t PutText(size_t slot, const char* text);
    const uint8_t* Item(size_t slot, uint32_t* length) const;
    void PutItem(size_t slot, const uint8_t* data, uint32_t length);
    uint32_t CheckHeap() const;
};

// A new layout object of the kind: 0 super, 1 plain, 2 short.
std::unique_ptr<IBackupInfoBlock> MakeInfoBlock(int layout);

}  // namespace StubBackupInfoIndex
