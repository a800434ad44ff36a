// One NTFS file in memory: the base record, the extension records holding
// the rest of its attributes, its attribute list and two cached attribute
// objects. Shared through the volume's record cache by reference count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

class CAttributeList;
class CDirNtfs;
class CIndex;
class CIndexName;
struct AttributeListEntry;

// The record of a sub-record tree node.
inline CMFTRecord* RecordOfNode(rb_node* node) {
    return reinterpret_cast<CMFTRecord*>(reinterpret_cast<uint8_t*>(node) -
                                         offsetof(CMFTRecord, m_Node));
}

// File flags.
inline constexpr uint64_t kFileNamesChanged = 0x1;
inline constexpr uint64_t kFileDeletePending = 0x2;
inline constexpr uint64_t kFileKeepSubRecords = 0x4;
inline constexpr uint64_t kFileFlushing = 0x8;
inline constexpr uint64_t kFileOrphan = 0x40;
inline constexpr uint64_t kFileDataOverAllocated = 0x80;
inline constexpr uint32_t kFileCompressionShift = 8;  // bits 8-11: algorithm + 1

// Copies of a removed name and of its Win32/DOS partner.
struct RemovedNames {
    uint8_t name[ntfs_fn::kName + 2 * ntfs_fn::kMaxNameLength];
    uint8_t partner[ntfs_fn::kName + 2 * ntfs_fn::kMaxNameLength];
    bool hasName = false;
    bool hasPartner = false;
};

// One record of a stream list (GetStreams), the name after it.
namespace ntfs_stream_info {
constexpr size_t kNext = 0;        // u32: 48 + name bytes; 0 in the last record
constexpr size_t kNameLength = 4;  // u32, bytes
constexpr size_t kType = 8;        // u32
constexpr size_t kFlags = 12;      // u16, the attribute header's
constexpr size_t kKind = 14;       // u16: 0 structure, 1 data, +2 encrypted
constexpr size_t kId = 16;         // u16
constexpr size_t kValidSize = 24;  // u64
constexpr size_t kDataSize = 32;   // u64
constexpr size_t kAllocated = 40;  // u64
constexpr size_t kSize = 48;
}  // namespace ntfs_stream_info

// Raw records (GetRawRecords): base number, count and record size, then
// the records, base first and sub-records ascending.
namespace ntfs_raw_records {
constexpr size_t kBase = 0;
constexpr size_t kCount = 4;
constexpr size_t kRecordSize = 8;
constexpr size_t kSize = 12;
}  // namespace ntfs_raw_records

// Counters of the free-space wipe that the per-file steps add to.
struct VOZD_FS_WIPE_STAT {
    uint64_t records;     // records whose free tail was wiped
    uint64_t attributes;  // attributes whose last cluster's tail was wiped
    uint64_t indexBytes;  // wiped in index buffers
    uint64_t reserved;
    uint64_t files;       // files examined for short names
    uint64_t shortNames;  // short names removed
};

// Context for reading system-compressed data, owned by the file record.
struct SystemCompressCtx {
    uint64_t cachedChunk;
    uint64_t windowFirst;
    uint64_t windowLast;
    uint64_t lastChunk;
    uint64_t tableSize;
    void* workSpace;
    uint8_t* input;
    uint8_t* chunk;
    uint8_t* window;
    uint64_t windowSize;
    uint32_t algorithm;  // 0 XPRESS 4K, 1 LZX, 2 XPRESS 8K, 3 XPRESS 16K
    uint8_t entryShift;
    uint32_t chunkShift;
    uint32_t chunkSize;
};

class CFileMFTRecord : public CMFTRecord, public UMemBased {
public:
    CFileMFTRecord(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume, uint32_t number);
    ~CFileMFTRecord();

    Result Init(uint32_t number);
    // Init from a sound image the caller has just read (CMFTRecord's).
    Result InitFromImage(uint32_t number, const uint8_t* image);
    void ClearThis();
    void Release();

    Result LoadAttributeList();
    Result LoadSubRecord(uint32_t number, CMFTRecord** out);
    Result LoadAllSubRecords();
    CMFTRecord* LookForEmptySubRecord();
    // The loaded record with that number: the base or a sub-record.
    CMFTRecord* LoadedRecord(uint32_t number);

    const Attribute* FindAttributeEx(const Attribute* previous, const AttributeListEntry** cursor,
                                     uint32_t type, const uint16_t* name, uint32_t nameLength,
                                     const uint32_t* vcn, const uint16_t* id);
    const Attribute* EnumAttributesEx(const Attribute* previous, const AttributeListEntry** cursor);
    const Attribute* LoadAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                   uint32_t vcn, const uint16_t* id);
    Result LoadAttributeEx(CAttribute** out, uint32_t type, const uint16_t* name,
                           uint32_t nameLength, const uint16_t* id, bool create, uint16_t flags,
                           uint32_t reserved);
    Result LoadAttributeByAttr(const Attribute* header, CAttribute** out);

    Result ReadEx(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* id,
                  uint64_t offset, void* buffer, uint64_t length, uint64_t* read);
    Result GetSizeEx(uint32_t type, const uint16_t* name, uint32_t nameLength, uint64_t* size,
                     uint64_t* valid, uint64_t* allocated);
    Result GetMapEx(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* id,
                    uint64_t offset, uint64_t length, bool allocate, MapInfo* info);
    // Writes data, creating the attribute (with `flags`) when absent.
    Result WriteEx(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* id,
                   uint64_t offset, const void* buffer, uint64_t length, uint16_t flags,
                   uint64_t* written, bool writeFlag);
    // What a write of an object id or reparse point told the volume's
    // indexes, undone when the write fails.
    struct SpecialStreamChange {
        uint32_t type;
        bool hadOld;
        uint8_t key[16];
        uint8_t oldKey[16];
    };
    Result RegisterSpecialStream(uint32_t type, uint32_t nameLength, const uint16_t* id,
                                 uint64_t offset, const void* buffer, uint64_t length,
                                 SpecialStreamChange* change);
    void UndoSpecialStream(const SpecialStreamChange& change);
    void FinishSpecialStream(const SpecialStreamChange& change);
    // The write itself, into a bound attribute object.
    Result WriteAttribute(CAttribute* a, uint64_t offset, const void* buffer, uint64_t length,
                          uint64_t* written, bool writeFlag);
    Result SetSizeEx(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* id,
                     const uint64_t* size, const uint64_t* valid, uint64_t* allocated, bool keep,
                     void* context);
    bool IsDirtyEx();
    void ClearDirtyEx();
    // Writes the file back: its attribute objects, the names' entries in
    // their directories, its index, attribute list, sub-records and base
    // record. `last`: the caller holds the last reference.
    Result Flush(CDirNtfs* dir, bool last);
    // Flush inside a transaction of its own.
    Result FlushInTransaction(CDirNtfs* dir, bool last);

    // Placement of attributes over the base record and sub-records. A
    // placed copy gets a fresh instance; *placed (when given) points at it.
    Result InsertAttribute(const Attribute* attr, bool forceExternal, Attribute** placed = nullptr);
    Result InsertExternalAttribute(const Attribute* attr, const AttributeListEntry* entry,
                                   Attribute** placed = nullptr);
    Attribute* InsertNewAttribute(Attribute* previous, const Attribute* attr, CMFTRecord* holder,
                                  const AttributeListEntry* entry);
    bool AddNewSubRecord(uint32_t number, CMFTRecord** out);
    bool CreateAttributeList();
    Result CreateNonResident(const Attribute* attr, RunList* runs);
    Result InsertNewAttributeSegments(const Attribute* attr, RunList* runs, uint32_t first,
                                      uint32_t end);
    Result UpdateNonResidentAttributes(const Attribute* attr, RunList* runs, RunList* changed,
                                       uint32_t total, uint32_t* covered);
    Result SplitMftData(const Attribute* attr);
    Result RemoveAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength, bool baseOnly,
                           const uint16_t* id);
    Result RemoveAttributeSegment(Attribute* attr, const AttributeListEntry* entry);
    // The reference of the base record.
    MFTReference Reference() const;
    // The record an attribute-list entry names, loaded; null when it cannot.
    CMFTRecord* RecordOfEntry(const AttributeListEntry* entry);

    // The duplicated information of the names from the standard
    // information (null: the base record's) and the unnamed $DATA.
    Result FillAttrFName(const uint8_t* standard, uint8_t* dupInfo);
    // Updates the standard information and every name's duplicated
    // information; null arguments keep their values.
    Result SetTimeOrSizeOrAttributes(const uint64_t* creation, const uint64_t* modification,
                                     const uint64_t* mftChange, const uint64_t* access,
                                     const uint64_t* dataSize, const uint64_t* allocatedSize,
                                     const uint32_t* attributes, const uint16_t* eaSize);
    // The unnamed $DATA's sizes into the names (when they changed).
    Result UpdateNamesSizes(CAttribute* data);

    // System compression: the algorithm (1-4) taken from the file's WOF
    // reparse point, 0 for none; the reading context, made on first use.
    uint32_t GetCompressionAlgorithm() const {
        return static_cast<uint32_t>((m_Flags >> kFileCompressionShift) & 0xF);
    }
    Result InitCompressCtx(SystemCompressCtx** out);

    // Name queries over the usable $FILE_NAME values.
    Result CompareFileName(const uint16_t* name, uint32_t length);
    const uint8_t* GetNameByPos(uint32_t position);
    uint16_t GetNamesCount(bool skipWin32);
    const uint8_t* GetFileNameByName(const uint16_t* name, uint32_t length, const uint8_t* parent,
                                     const AttributeListEntry** cursor);
    const uint8_t* GetFileNameByType(uint8_t type, const AttributeListEntry** cursor);
    const uint8_t* GetFileNameByParent(uint32_t parent, const AttributeListEntry** cursor);

    // Names (frecord_names.cpp). Each name's index entry follows it.
    //
    // A hard link: a POSIX name under `dir` (kErrInvalid for 0 or more than
    // 255 units).
    Result AddName(const uint16_t* name, uint32_t length, CDirNtfs* dir);
    // Removes the name an index entry of `index` stands for, with its
    // Win32/DOS partner; kErrNotFound when the file has no such name
    // (unless forced, when the entry goes anyway). A failure puts back
    // what it took; *removed gets copies for a caller's undo.
    Result RemoveFileName(const uint8_t* entry, CIndexName* index, bool force,
                          RemovedNames* removed);
    // Puts back names RemoveFileName took, with their index entries.
    Result RestoreNames(CIndexName* index, const RemovedNames& names);
    // Every name with that text under the index's directory.
    Result DeleteFileName(CIndexName* index, const uint16_t* name, uint8_t length);
    // The first name of that type, from its parent's index and the file.
    Result DeleteFileNameByType(uint8_t type);
    // Every usable name, touching no index.
    Result DeleteAllFileNames();
    // The first parent directory that opens (a new object of the root's);
    // null when none does.
    CDirNtfs* GetAnyParent();
    // Gives the object's name under `dir` the DOS name `shortName` (1 to
    // 12 units); a clash answers kErrExists unless tolerated.
    Result SetShortFileName(const uint16_t* shortName, uint8_t length, CDirNtfs* dir,
                            CFSObject* object, bool tolerate);
    // Applies the fields of `info` that `mask` names.
    Result SetObjectInfo(const FileInfo* info, uint32_t mask);
    // The $FILE_NAME attribute whose value is `value`.
    const Attribute* NameAttribute(const uint8_t* value, const AttributeListEntry** cursor);
    Result RemoveNameAttribute(const uint8_t* value);
    Result InsertNameAttribute(const uint8_t* value);

    // Creation and deletion (frecord_create.cpp).
    //
    // Called on a directory's record: makes a file (attributes without
    // 0x10000000) or a directory in it and enters its name in the index;
    // *file gets the new record with one reference (one it held before is
    // released). A failure frees the new record again.
    Result CreateRecordInDir(const uint16_t* name, uint32_t length, uint32_t attributes,
                             CDirNtfs* dir, CFileMFTRecord** file);
    // Frees every cluster, every sub-record and the base record; the names
    // are already gone from their directories.
    Result Delete();
    // Builders of single attributes, placed as the placement rules say.
    Result AddStdInfoAttribute(const uint8_t* value, bool longForm);
    Result AddFileNameAttribute(const uint8_t* value, const uint8_t* second);
    Result AddSecurityDescriptor(uint32_t kind);
    Result AddEmptyDataAttribute(bool compressed, bool sparse);
    // A non-resident attribute of `size` bytes allocated now (in one run
    // when asked); its runs are copied into `runs` when given.
    Result AddNonResidentData(uint32_t type, uint64_t size, const uint16_t* name,
                              uint32_t nameLength, bool oneRun, RunList* runs);
    Result AddNameRootAttribute(const uint8_t* root, const uint64_t* child, bool compressed,
                                bool encrypted);
    Result AddVolumeNameAttribute(const uint16_t* name, uint32_t length);
    Result AddVolumeInfo(uint16_t version, bool dirty);
    // On $Volume: a label (null: kept; cut to what $AttrDef allows, *stored
    // tells how much) and the dirty flag, then the record is written; a
    // failure leaves the records as they were.
    Result UpdateVolume(const uint16_t* name, uint32_t length, VolumeState state, bool* changed,
                        uint32_t* stored);

    // Streams, extended attributes, security (frecord_streams.cpp).
    Result WriteStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                       const void* buffer, uint32_t size, uint32_t* done);
    // kErrInvalid for the unnamed stream.
    Result RemoveStream(uint8_t kind, const void* name, uint32_t nameLength);
    // Creates (or empties) an attribute with these header flags.
    Result CreateStreamEx(uint32_t type, const uint16_t* name, uint32_t nameLength, uint16_t flags);
    // Applies the attribute flags of stream records (GetStreams' form).
    Result SetStreams(const uint8_t* records, uint32_t size);
    // Frees an attribute's clusters and removes it with its entry in the
    // object-id or reparse index; a missing attribute is no error.
    Result RemoveAndFreeAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                  const uint16_t* id);
    // Removes the object-id or reparse entry an attribute holds; with keep
    // the file's reparse flag stays. Always 0.
    Result DeleteSpecialStream(const Attribute* attr, bool keep);
    // All EAs in a new buffer with `extra` zero bytes after them (null with
    // an unpacked size of 0 when the file has none); *info the 8 bytes of
    // $EA_INFORMATION.
    Result ReadEa(uint8_t** ea, uint32_t extra, uint8_t* info);
    // Stores the EAs, or removes both attributes for an unpacked size 0.
    Result WriteEa(const uint8_t* ea, const uint8_t* info);
    // flags: 1 create only, 2 replace only, 4 need-EA. An empty value with
    // flag 2 removes the EA.
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags);
    // Sets the descriptor (in $Secure on NTFS 3.x, else as an attribute);
    // length 0 removes it.
    Result SetSecurity(const uint8_t* descriptor, uint32_t length);

    // The directory's $I30 index, bound on first use.
    Result InitIndex();
    // Fills the information record from the standard information and the
    // first segment of each attribute.
    Result GetFileInfo(FileInfo* info);
    // Named $DATA streams: UTF-16 names each with a zero unit.
    Result ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count);
    Result ReadStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                      void* buffer, uint32_t size, uint32_t* done);
    Result ListEa(void* buffer, uint32_t size, uint32_t* length);
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length);
    // The descriptor in a new buffer of the memory manager (null and 0
    // when the file has none).
    Result GetSecurity(uint8_t** descriptor, uint32_t* length);
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length);
    // 0x800 system-compressed, 0x400 a link, 0 other; the first 24 bytes of
    // the point go to `head` when given.
    uint32_t ParseReparse(uint8_t* head);
    // Describes the first segment of every attribute; *total is what the
    // whole list needs, the records that fit are written. Always 0.
    Result GetStreams(uint8_t* buffer, uint32_t size, uint32_t* total);
    // The base record and every sub-record as they are in memory;
    // kErrMoreData when one did not fit.
    Result GetRawRecords(uint8_t* buffer, uint32_t size, uint32_t* length);
    // Reads the whole unnamed $REPARSE_POINT into a new buffer.
    Result ReadReparse(uint8_t** data, uint32_t* length);

    // Checks of one file (frecord_check.cpp). Each reports at level 1,
    // sets *changed (or *linked) when it found something and writes only
    // with fix; the first failure is returned.
    //
    // The attribute list (deleted when corrupt) and the records.
    Result CheckF(api::IMessage* sink, bool fix, bool rebuildBitmap, bool* changed);
    Result CheckComplexRecord(api::IMessage* sink, bool fix, bool rebuildBitmap, bool* changed);
    // Loads the sub-records the list names that belong to this file.
    Result CheckChildRecords(api::IMessage* sink, bool fix, bool* changed);
    // The directory flag, the names' duplicated information (index: the
    // parent's, may be null) and the Win32/DOS pairing.
    Result CheckFileNames(api::IMessage* sink, bool fix, bool checkDup, CIndexName* index,
                          bool* changed);
    // Enters every name missing from its parent's index there; with
    // removeBad drops names whose parent is unusable or whose entry is
    // another file's. reported: orphans reported before this call.
    Result InsertOrphan(api::IMessage* sink, bool fix, bool removeBad, uint64_t reported,
                        bool* linked);
    // Moves the names under oldParent to newParent (index: its $I30).
    Result NewParent(api::IMessage* sink, bool fix, uint32_t oldParent,
                     const MFTReference* newParent, CIndexName* index, bool* changed);
    // $EA against $EA_INFORMATION; a corrupt pair is removed.
    Result CheckEa(api::IMessage* sink, bool fix, bool* changed);
    // Drops the DOS name (the Win32 one becomes POSIX); kErrInconsistent
    // for a set of names that is not a valid pairing.
    Result RemoveShortName(api::IMessage* sink, struct VOZD_FS_WIPE_STAT* state);
    // Overwrites the free tails of the records and of the last clusters.
    Result WipeTails(api::IMessage* sink, uint8_t* buffer, uint32_t size,
                     void (*fill)(unsigned char*, unsigned long), struct VOZD_FS_WIPE_STAT* state);

    uint16_t GetSequence() const;
    bool InUse() const;
    // Shrink support (ntfs_reclaim.cpp): the end of the highest allocated
    // run of the file's non-resident attributes raises *value; every
    // cluster of the file at or past the shrink's new end moves below it.
    Result QueryRightAllocatedLcn(uint32_t* value);
    Result ReclaimRecord(api::IMessage* sink, struct NtfsShrink* shrink);
    // Gives the base record (when at or past `limit`) and every sub-record
    // at or past it free numbers below it; every reference follows. A test
    // run only counts. *count: the records moved (or that would move).
    Result MoveMFTRecords(api::IMessage* sink, uint32_t limit, bool testOnly, uint64_t* count);
    // Marks the record that changed (null: the base) and queues the file.
    void MarkDirty(CMFTRecord* record);
    // Queues the file for the next flush without marking a record.
    void QueueFlush();

    rb_node* m_SubRecords = nullptr;
    int32_t m_RefCount = 1;
    int32_t m_Keep = 0;
    DListNode m_DirtyLink;
    DListNode m_OrphanLink;
    CAttribute* m_DataAttr = nullptr;
    CAttribute* m_OtherAttr = nullptr;
    CAttributeList* m_AttrList = nullptr;
    uint64_t m_Flags = 0;
    uint32_t m_FlushPass = 0;
    SystemCompressCtx* m_CompressCtx = nullptr;
    CIndexName* m_Index = nullptr;

    // Walks the usable names; `pred` answers true for the one wanted.
    template <class Pred>
    const uint8_t* FindName(const AttributeListEntry** cursor, Pred pred);

private:
    // Reads the algorithm of a WOF reparse point into the flags.
    void LoadSystemCompression();
    void FreeCompressCtx();
};

// The $FILE_NAME value of a usable name (resident, at least 68 bytes, its
// name inside), or null.
const uint8_t* UsableNameValue(const Attribute* a);

template <class Pred>
const uint8_t* CFileMFTRecord::FindName(const AttributeListEntry** cursor, Pred pred) {
    const AttributeListEntry* local = nullptr;
    const AttributeListEntry** cur = cursor != nullptr ? cursor : &local;
    *cur = nullptr;
    const Attribute* a = nullptr;
    while ((a = FindAttributeEx(a, cur, kAttrFileName, nullptr, 0, nullptr, nullptr)) != nullptr ||
           (m_AttrList != nullptr && *cur != nullptr)) {
        const uint8_t* value = UsableNameValue(a);
        if (value != nullptr && pred(value))
            return value;
        if (m_AttrList == nullptr && a == nullptr)
            break;
    }
    return nullptr;
}

// A file's records and attribute list as they stand, put back when an
// update fails half way: sub-records made since are freed.
class CFileSnapshot {
public:
    explicit CFileSnapshot(CFileMFTRecord* file) : m_file(file) {}
    ~CFileSnapshot();
    CFileSnapshot(const CFileSnapshot&) = delete;
    CFileSnapshot& operator=(const CFileSnapshot&) = delete;
    // Loads every sub-record and copies them, the base and the list.
    Result Take();
    void Restore();

private:
    void Drop();

    CFileMFTRecord* m_file;
    uint32_t* m_numbers = nullptr;
    uint8_t** m_images = nullptr;
    uint32_t m_count = 0;
    uint8_t* m_list = nullptr;
    uint32_t m_listLength = 0;
    bool m_hadList = false;
};

// Holds one reference and releases it at the end of the scope.
class CAutoFileMFTRecord {
public:
    explicit CAutoFileMFTRecord(CFileMFTRecord* record = nullptr) : m_record(record) {}
    ~CAutoFileMFTRecord() { Reset(nullptr); }
    CAutoFileMFTRecord(const CAutoFileMFTRecord&) = delete;
    CAutoFileMFTRecord& operator=(const CAutoFileMFTRecord&) = delete;
    void Reset(CFileMFTRecord* record) {
        if (m_record != nullptr)
            m_record->Release();
        m_record = record;
    }
    CFileMFTRecord* Get() const { return m_record; }
    CFileMFTRecord* operator->() const { return m_record; }
    CFileMFTRecord* Detach() {
        CFileMFTRecord* r = m_record;
        m_record = nullptr;
        return r;
    }

private:
    CFileMFTRecord* m_record;
};

}  // namespace VOZD
