// NTFS indexes: the $INDEX_ROOT of a file record and its "INDX" buffers in
// $INDEX_ALLOCATION, with the $BITMAP of live buffers. One class serves the
// file-name index of every directory and the view indexes of the system
// files; the key order comes from the compare function it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "vozd/src/containers.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/num_set.h"

namespace VOZD {

using api::Result;
class CAttribute;
class CFileMFTRecord;
class CFileSystemNtfs;
struct Attribute;

// The name check passes over a file whose header counts more links.
inline constexpr uint16_t kNtfsNameCheckMostLinks = 512;

// $INDEX_ROOT value.
namespace ntfs_ir {
constexpr size_t kIndexedType = 0;  // u32: 0x30 for $I30, 0 for views
constexpr size_t kCollation = 4;    // u32
constexpr size_t kBufferSize = 8;   // u32
constexpr size_t kUnits = 12;       // u8: clusters, or 512-byte blocks
constexpr size_t kHeader = 16;      // node header
constexpr size_t kSize = 32;
static_assert(kCollation == kIndexedType + 4 && kBufferSize == kCollation + 4 &&
              kUnits == kBufferSize + 4 && kHeader == kUnits + 4 && kSize == kHeader + 16);
}  // namespace ntfs_ir

// Node header; its offsets count from the header itself.
namespace ntfs_ih {
constexpr size_t kFirstEntry = 0;  // u32
constexpr size_t kUsed = 4;        // u32
constexpr size_t kAllocated = 8;   // u32
constexpr size_t kFlags = 12;      // u8: 1 = entries carry child pointers
constexpr size_t kSize = 16;
static_assert(kUsed == kFirstEntry + 4 && kAllocated == kUsed + 4 && kFlags == kAllocated + 4);
}  // namespace ntfs_ih

// "INDX" buffer.
namespace ntfs_ib {
constexpr size_t kLsn = 8;      // u64
constexpr size_t kVcn = 16;     // u64
constexpr size_t kHeader = 24;  // node header
constexpr size_t kUsa = 40;
static_assert(kVcn == kLsn + 8 && kHeader == kVcn + 8 && kUsa == kHeader + ntfs_ih::kSize);
}  // namespace ntfs_ib

// Index entry.
namespace ntfs_ie {
constexpr size_t kReference = 0;   // $I30: MFTReference; views: data offset u16, length u16
constexpr size_t kDataOffset = 0;  // u16
constexpr size_t kDataLength = 2;  // u16
constexpr size_t kLength = 8;      // u16
constexpr size_t kKeyLength = 10;  // u16
constexpr size_t kFlags = 12;      // u16
constexpr size_t kKey = 16;
constexpr uint16_t kFlagChild = 1;
constexpr uint16_t kFlagLast = 2;
static_assert(kLength == kReference + 8 && kKeyLength == kLength + 2 && kFlags == kKeyLength + 2 &&
              kKey == kFlags + 4);
}  // namespace ntfs_ie

inline constexpr uint32_t kCollationFileName = 1;
inline constexpr uint32_t kCollationUlong = 16;
inline constexpr uint32_t kCollationSid = 17;
inline constexpr uint32_t kCollationSecurityHash = 18;
inline constexpr uint32_t kCollationUlongs = 19;

// An index entry inside a node; read through the accessors.
struct NtfsDirEntry {
    uint8_t raw[ntfs_ie::kKey];

    uint16_t Length() const { return NtfsLoad16(raw, ntfs_ie::kLength); }
    uint16_t KeyLength() const { return NtfsLoad16(raw, ntfs_ie::kKeyLength); }
    uint16_t Flags() const { return NtfsLoad16(raw, ntfs_ie::kFlags); }
    bool IsLast() const { return (Flags() & ntfs_ie::kFlagLast) != 0; }
    bool HasChild() const { return (Flags() & ntfs_ie::kFlagChild) != 0 && Length() >= 24; }
    uint64_t ChildVcn() const { return NtfsLoad64(raw, Length() - 8u); }
    const uint8_t* Key() const { return raw + ntfs_ie::kKey; }
    MFTReference Reference() const { return MFTReference::Load(raw); }
    uint16_t DataOffset() const { return NtfsLoad16(raw, ntfs_ie::kDataOffset); }
    uint16_t DataLength() const { return NtfsLoad16(raw, ntfs_ie::kDataLength); }
};

// (key sought, its length, entry key, its length, context).
using IndexCompareFn = int (*)(const void* key, uint32_t keyLength, const void* entryKey,
                               uint32_t entryKeyLength, const void* context);

int CompareUIntFunc(const void*, uint32_t, const void*, uint32_t, const void*);
int CompareUIntsFunc(const void*, uint32_t, const void*, uint32_t, const void*);
int CompareSDHEntryFunc(const void*, uint32_t, const void*, uint32_t, const void*);
int CompareSidFunc(const void*, uint32_t, const void*, uint32_t, const void*);
int CompareNtfsNamesFunc(const void*, uint32_t, const void*, uint32_t, const void*);
inline int CompareReparseEntryFunc(const void* a, uint32_t al, const void* b, uint32_t bl,
                                   const void* c) {
    return CompareUIntsFunc(a, al, b, bl, c);
}

// Context of CompareNtfsNamesFunc.
struct CompareNameParams {
    const uint16_t* upcase;
    uint8_t caseSensitive;  // equal names are told apart binarily (not for DOS names)
    uint8_t bareName;       // the sought key is a UTF-16 name, its length in units
};

// One cached index buffer.
struct NtfsNode {
    rb_node node;
    uint32_t vcn;
    NtfsNode* next;
    NtfsNode* prev;
    uint8_t* buffer;
    uint8_t dirty;
    int32_t refs;
};

// A walk's place: the root entry and up to kMaxDepth buffer levels below.
struct NtfsFindData {
    static constexpr int32_t kMaxDepth = 20;
    int32_t depth;
    uint8_t* rootEntry;
    struct Level {
        NtfsNode* node;
        uint8_t* entry;
    } level[kMaxDepth];
};

class CIndex {
public:
    CIndex(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume, uint32_t minKey,
           IndexCompareFn compare);
    ~CIndex();
    CIndex(const CIndex&) = delete;
    CIndex& operator=(const CIndex&) = delete;

    // Binds the object to the index `name` of `record`.
    Result InitEx(CFileMFTRecord* record, const uint16_t* name, uint32_t nameLength);
    void ReleaseAttributes();
    void ClearTree();

    Result ReadIndexBufferRaw(uint32_t vcn, uint8_t* buffer);
    Result GetNode(uint32_t vcn, NtfsNode** out, uint32_t flags);
    void ReleaseNode(NtfsNode* node);
    void ReleasePath(NtfsFindData* path);

    // Binary search in one node; null when the node cannot be searched.
    uint8_t* IndexFindEntry(uint8_t* header, const void* key, uint32_t keyLength,
                            const void* context, int* cmp);
    // cmp 0: found; -1: not found and *entry is the insertion point.
    Result FindEntry(const void* key, uint32_t keyLength, const void* context, int* cmp,
                     uint8_t** entry);
    Result FindEntrySlow(const void* key, uint32_t keyLength, const void* context, int* cmp,
                         uint8_t** entry);
    // Key order; *entry null starts, a null answer ends.
    Result FindNextSorted(uint8_t** entry);
    // Storage order with a restartable position; path null = the main path.
    Result FindNextNonSorted(uint8_t** entry, uint64_t* position, NtfsFindData* path);
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files);

    bool IsDirty() const;
    void ClearDirty();
    // Writes dirty buffers and the attribute headers; a root with room
    // left over from removals is written at its used size.
    Result Flush();

    // Changes (index_write.cpp). Entries are whole index entries; the
    // context is the one the lookups take. Nodes are never merged for
    // being under-full: only nodes that become empty go.
    //
    // Inserts at the key's place; without `search` the main path must
    // stand at the insertion point. kErrExists for a key already there.
    Result InsertEntry(const uint8_t* entry, const void* context, bool search);
    // One level of an insertion: the root (position null: the key's
    // place), which grows or moves its entries into a new buffer, or the
    // buffer at `level` of the main path, which splits at its median.
    Result InsertIntoRoot(const uint8_t* entry, uint8_t* position, const void* context);
    Result InsertIntoBuffer(const uint8_t* entry, const void* context, int32_t level);
    // The VCN of a free buffer slot, adding one when none is free; the
    // caller sets the slot's bit once the buffer is laid out.
    Result CreateAllocateAttributes(uint32_t* vcn);
    // kErrNotFound when the key is absent.
    Result DeleteEntry(const void* key, uint32_t keyLength, const void* context);
    // Removes the entry the main path stands at (an exact FindEntry).
    Result RemoveEntry(const void* context);
    // Cuts $INDEX_ALLOCATION and $BITMAP after the last buffer in use.
    Result TrimAllocation();
    // Writes one cached buffer now.
    Result WriteIndexBufferRaw(NtfsNode* node);
    // The root's attribute header flags (compression, encryption).
    Result ModifyFlags(uint16_t set, uint16_t clear);
    // The default entry of $Quota's $Q index (owner id 1).
    Result InsertDefaultQuotaId();
    // Grows with every insertion and removal: a caller's path or
    // position taken before a change is stale after it.
    uint64_t Changes() const { return m_changes; }
    // Calls `callback` for every entry with a key; an entry it changed in
    // place (answer true) has its node written with the record's flush.
    Result UpdateIndexesCb(bool (*callback)(uint8_t* entry, void* context), void* context);

    bool IsBound() const { return m_root != nullptr; }
    bool IsSmall() const { return m_allocation == nullptr; }
    uint32_t IndexedType() const;
    uint32_t Collation() const;
    uint32_t BufferSize() const { return uint32_t{1} << m_bufferBits; }
    // Bytes of the allocation, 0 for a small index.
    uint64_t AllocationSize() const;
    // Whether an entry carries a key the walks return.
    bool ValidKey(const uint8_t* entry) const;
    CFileMFTRecord* Record() const { return m_record; }
    NtfsFindData& Path() { return m_path; }
    CAttribute* Allocation() const { return m_allocation; }
    uint8_t UnitShift() const { return m_unitShift; }

    // Index buffers asked for through GetNode, and those read from disk.
    uint64_t m_NodeGets = 0;
    uint64_t m_NodeReads = 0;

    // Checks and repairs (index_check.cpp). Each takes a fix flag and the
    // caller's changed flag: without fix problems are reported and flagged
    // and nothing is written. Damage is not an error: only memory, reading,
    // writing and a cancel end a check with a code.
    //
    // One index root of `record`: binds the index to it, walks the tree
    // repairing each node and rebuilds the bitmap of live buffers. fatal:
    // the index cannot be repaired (the caller replaces it); left unbound
    // without fatal: reported, and to be left as it is.
    Result Check(CFileMFTRecord* record, const Attribute* root, bool fix, api::IMessage* sink,
                 const char* label, bool* fatal, bool* changed, uint64_t* highestLsn);
    // One node and its subtree, walked with an explicit stack.
    Result CheckTree(uint8_t* header, uint32_t available, bool fix, api::IMessage* sink,
                     uint32_t kind, const char* label, bool* fatal, bool* nodeChanged,
                     bool* changed, uint64_t* highestLsn);
    // Writes back what Check corrected: the root, the allocation's length
    // and the rebuilt bitmap.
    Result UpdateModified(api::IMessage* sink, bool fix, const char* label, bool* changed);
    struct SortState {
        uint8_t* previous = nullptr;
        uint32_t capacity = 0;
        bool allowEqual = false;
        bool unsorted = false;
        const void* context = nullptr;
    };
    // Key order; a wrong order (or rebuild) rebuilds the index from its
    // entries in storage order. For $I30 the rebuild also takes the entries
    // of sound buffers the tree no longer reaches, which may be stale:
    // CheckNames must follow it.
    Result CheckSort(bool allowEqual, bool fix, api::IMessage* sink, bool rebuild,
                     const char* label, bool* changed);
    Result CheckSortItem(const uint8_t* entry, SortState* state, uint64_t position, bool* unsorted);
    // $I30 entries against the records they name; each valid entry goes to
    // the volume's PostProcess (kHookDirEntry).
    Result CheckNames(bool fix, api::IMessage* sink, bool verbose, const char* label,
                      bool* changed);
    // $ObjId's $O against the files carrying an object id (`files`, which
    // is consumed).
    Result CheckObjId(bool fix, api::IMessage* sink, CNumSetT<uint32_t>* files, const char* label,
                      bool* changed);
    // $Quota's $Q holds the default entry (owner id 1).
    Result CheckQuotaDefaultId(bool fix, api::IMessage* sink, const char* label, bool* changed);
    // The kind Check gave the index (0 to 6).
    uint32_t CheckKind() const { return m_checkKind; }
    // Check's fatal finding was the index itself: its name or indexed type
    // is none the file may hold, so a replacement of the same name would be
    // refused again.
    bool CheckForeign() const { return m_checkForeign; }
    // The kind (0 to 6) of an index of `type` named `name` in record
    // `number`; false when the file may not hold such an index.
    bool KindFor(uint32_t number, const uint16_t* name, uint32_t nameLength, uint32_t type,
                 uint32_t* kind) const;
    // An index root value made anew gets the indexed type and collation its
    // kind has; false when the file may not hold it.
    bool ShapeRoot(uint32_t number, const uint16_t* name, uint32_t nameLength,
                   uint8_t* value) const;

protected:
    api::IBaseLog* GetLog() const;
    uint8_t* RootHeader() const;
    uint32_t RootValueLength() const;
    uint8_t* BufferHeader(NtfsNode* node) const { return node->buffer + ntfs_ib::kHeader; }
    // The first entry of a node; null when it is not whole inside the node.
    uint8_t* FirstEntry(uint8_t* header) const;
    // The entry after `entry`; *bad when the chain leaves the node.
    uint8_t* NextEntry(uint8_t* header, uint8_t* entry, bool* bad) const;
    // The header of the node at `level` of a path (-1: the root).
    uint8_t* LevelHeader(const NtfsFindData* path, int32_t level) const;
    // Pushes the child of `entry` with its first entry (or the search
    // result) after checking depth and cycles.
    Result Descend(NtfsFindData* path, uint8_t* entry, NtfsNode** node);
    uint64_t PositionOf(const NtfsFindData* path, const uint8_t* entry) const;
    Result OpenBuffer(NtfsFindData* path, uint64_t fromSlot, uint8_t** entry);
    void RefreshUnits();

    // Steps of the changes.
    void MarkRootChanged();
    // The root's value takes `length` bytes and its node all but the first
    // 16; paths into the root follow the moved bytes.
    Result ResizeRootValue(uint32_t length);
    Result MoveRootDown(const uint8_t* entry, const void* context);
    void LayBuffer(NtfsNode* node, const uint64_t* child) const;
    // The in-order successor of the entry before `following`, in a new
    // buffer (null when its subtree holds no key); m_path2 keeps the
    // emptied leaf for the collapse.
    Result GetEntryToReplaceDeleted(uint8_t* following, uint8_t** replacement);
    Result FreeChildren(const uint8_t* entry, bool trim, int32_t depth);
    // The main path from the root to the entry whose child is `vcn`.
    Result FindBuffer(uint32_t vcn, bool* found);
    Result SearchBuffer(uint32_t vcn, uint8_t* header, bool* found);
    // Takes the emptied nodes of m_path2 out of the tree.
    Result Collapse(const void* context);
    Result DropAllocation();
    void ForgetNode(NtfsNode* node, int trace);

    api::IBaseMemoryManager* m_memory;
    CFileSystemNtfs* m_volume;
    CFileMFTRecord* m_record = nullptr;
    CAttribute* m_root = nullptr;
    CAttribute* m_allocation = nullptr;
    CAttribute* m_bitmap = nullptr;
    uint32_t m_minKey;
    IndexCompareFn m_compare;
    uint8_t m_bufferBits = 9;
    uint8_t m_unitsBits = 0;
    uint8_t m_unitShift = 9;
    uint8_t** m_scratch = nullptr;
    uint32_t m_scratchCapacity = 0;
    rb_node* m_tree = nullptr;
    NtfsNode* m_nodes = nullptr;  // circular list in creation order
    NtfsFindData m_path{};
    NtfsFindData m_path2{};
    uint64_t m_units = 0;
    uint64_t m_changes = 0;
    // State of the check (index_check.cpp).
    uint32_t m_checkKind = 6;
    uint8_t* m_checkBits = nullptr;  // the rebuilt bitmap of live buffers
    uint64_t m_checkBitsBytes = 0;
    bool m_checkAllocChanged = false;
    bool m_checkRootChanged = false;
    bool m_checkDropped = false;  // a child pointer was cut off
    bool m_checkForeign = false;
    void FreeCheckState();
    bool EntryRulePasses(const uint8_t* entry, uint32_t kind) const;
    Result RebuildSorted(bool allowEqual, const void* context, api::IMessage* sink,
                         const char* label);
    // `resume`, when given, is the key the name walk goes on from: a name
    // entered before it is counted here, since the walk will not see it.
    Result RelinkNames(CFileMFTRecord* file, api::IMessage* sink, const char* label,
                       const uint8_t* resume = nullptr, uint32_t resumeLength = 0);
};

// A directory's $I30 index.
class CIndexName : public CIndex {
public:
    CIndexName(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume);
    // The entry of the name `fileName` (a $FILE_NAME value) takes the given
    // duplicated information (56 bytes), record number and name type (each
    // may be null); lookupOnly only checks that the entry exists.
    // kErrInvalid when the index holds no such name.
    Result UpdateIndexes(const uint8_t* fileName, bool lookupOnly, const uint8_t* dupInfo,
                         const uint32_t* record, const uint8_t* nameType);
    // Enters `fileName` (a $FILE_NAME value) for the file `reference`,
    // with the DOS partner `shortName` when given; neither stays when the
    // second fails. kErrNameTooLong for an empty name.
    Result AddNames(const MFTReference& reference, const uint8_t* fileName, bool search,
                    const uint8_t* shortName);
    // Removes the entry of `fileName`, or the one the main path stands at.
    Result RemoveName(const uint8_t* fileName);
    // The entries of the names follow the file to another record number.
    Result ChangeRecords(const uint8_t* fileName, const uint8_t* shortName, uint32_t record,
                         bool lookupOnly);
    // The compare context of this volume's names.
    CompareNameParams Params() const;
};

// $ObjId's $O: object id to file.
class CIndexObj : public CIndex {
public:
    CIndexObj(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
        : CIndex(mm, volume, 16, CompareUIntsFunc) {}
    Result ChangeRecords(const uint8_t* objectId, uint32_t record, bool lookupOnly);
};

// $Reparse's $R: (tag, file) of every reparse point.
class CIndexR : public CIndex {
public:
    CIndexR(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
        : CIndex(mm, volume, 12, CompareReparseEntryFunc) {}
    Result ChangeRecords(uint32_t tag, const MFTReference& old, uint32_t record, bool lookupOnly);
};

// The $FILE_NAME entry of a name index for `fileName` in `out` (592
// bytes); its length.
uint32_t BuildNameEntry(const MFTReference& reference, const uint8_t* fileName, uint8_t* out);

}  // namespace VOZD
