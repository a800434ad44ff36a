// The in-memory record of one file or directory of a mounted ReFS 3.x
// volume: its cached standard information, the tables that store it, its
// open streams, its name key in its parent and a reference to the parent's
// record. Every opener of one object shares one record through the
// volume's record tree (keyed by the 128-bit identifier).
#pragma once

#include <cstdint>

#include "vozd/api/rb_tree.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_rows.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trash.h"

namespace VOZD {

class CFileReFsRecord;
struct RefsSecurityShared;

// ---- record state and flags ----

// State word.
inline constexpr uint32_t kRefs3RecNew = 0x1;
inline constexpr uint32_t kRefs3RecUnlinked = 0x2;  // deleted while still open

// Record flags.
inline constexpr uint64_t kRefs3FcbTablesMissing = 0x1;
inline constexpr uint64_t kRefs3FcbStdInfoValid = 0x8;
inline constexpr uint64_t kRefs3FcbDirty = 0x10;
inline constexpr uint64_t kRefs3FcbAllocated = 0x40;
inline constexpr uint64_t kRefs3FcbDuringFlush = 0x80;
inline constexpr uint64_t kRefs3FcbSystem = 0x100;
inline constexpr uint64_t kRefs3FcbCreateKind0 = 0x200;
inline constexpr uint64_t kRefs3FcbCreateKindOther = 0x400;
inline constexpr uint64_t kRefs3FcbStdInfoRead = 0x800;
inline constexpr uint64_t kRefs3FcbIndexRootFlag = 0x2000;
inline constexpr uint64_t kRefs3FcbChildMoved = 0x10000;
inline constexpr uint64_t kRefs3FcbTablesOpen = 0x20000;
inline constexpr uint64_t kRefs3FcbDuplicatePending = 0x40000;
inline constexpr uint64_t kRefs3FcbExtraValid = 0x800000;
inline constexpr uint64_t kRefs3FcbStdFlag0 = 0x8000000;
// Record flags 2.
inline constexpr uint32_t kRefs3Fcb2TablesCreated = 0x800;
inline constexpr uint32_t kRefs3Fcb2NextNumberLoaded = 0x1000;
// Change bits.
inline constexpr uint32_t kRefs3ChangeRename = 0xA0000010;
inline constexpr uint32_t kRefs3ChangeWriteTime = 0x10;
inline constexpr uint32_t kRefs3ChangeStdInfo = 0x20000000;

// Limits of the named streams.
inline constexpr uint32_t kRefs3MaxStreamNameUnits = 597;
// Sizes of a data stream ReadSymLink reads whole.
inline constexpr uint64_t kRefs3SymLinkMinData = 9;
inline constexpr uint64_t kRefs3SymLinkMaxData = 0x4000;
// Reparse tags ReadSymLink knows.
inline constexpr uint32_t kRefs3TagSymLink = 0xA000000C;
inline constexpr uint32_t kRefs3TagMountPoint = 0xA0000003;

// ---- the volume's record tree ----

// Looks the identifier up in the tree under root; when it is absent and a
// node is given, links the node in (rebalancing). Returns the record that
// holds the identifier (the inserted one), or null.
CFileReFsRecord* InsertReFs3Record(api::rb_node** root, const SmsBigIdentifier& id,
                                   api::rb_node* node);

// ---- the record ----

class CFileReFsRecord {
public:
    // A zeroed record of the volume's manager: reference count 1, state
    // 0x1, flag 0x40, no streams, not in the tree. Null without memory.
    static CFileReFsRecord* Make(CFileSystemRefs* volume, const SmsBigIdentifier& id);

    // References. The last Release takes the record out of the volume's
    // tree, runs Dtor and frees it; the count left is returned.
    void AddRef() { ++m_refCount; }
    int32_t Release();
    int32_t RefCount() const { return m_refCount; }

    // ---- binding to the tables ----

    // Binds the record to its tables (a file: the child of parentTable
    // under {0x30, 1, name}; a directory: the child of its own directory
    // table (passed as parentTable) under {0x10}), then loads the standard
    // information (existing) or writes the first one (integrity: attribute
    // 0x8000).
    Result Init(CmsTrCtx* ctx, const uint16_t* name, uint32_t units, CmsBPlusTable* parentTable,
                bool existing, bool isFile, CFileReFsRecord* parent, bool integrity);
    // An existing file found by enumeration, and its data stream.
    Result Init2(CmsTrCtx* ctx, const uint16_t* name, uint32_t units, CFileReFsRecord* parent);
    // A new record's name key and flags (kind 0: 0x200; others without bit
    // 1: 0x400).
    Result Create(uint32_t kind, const uint16_t* name, uint32_t units);
    Result RefsInitializeFileFromDisk(CmsTrCtx* ctx, CmsBPlusTable* parentTable, bool open);
    Result RefsOpenFile(CmsTrCtx* ctx, CmsBPlusTable* parentTable);
    Result OpenRefsObjectForFcb(CmsTrCtx* ctx, CmsBPlusTable* parentTable, bool isFile);

    // ---- standard information ----

    // Loads times, attributes, numbers and sizes; summary (may be null)
    // receives the data stream's sizes, summaryFilled whether it was.
    Result RefsUpdateFcbInfoFromDisk(CmsTrCtx* ctx, bool flag, RefsStreamSizes* summary,
                                     bool* summaryFilled);
    Result RefsInitializeFcbAndStdInfo(CmsTrCtx* ctx, bool ignored, bool compressed,
                                       uint32_t attributes);
    Result RefsGetStandardInfo(CmsTrCtx* ctx, RefsStdInfo* info);
    // Writes the cached fields back (nothing on a read-only volume).
    Result RefsUpdateStandardInformation(CmsTrCtx* ctx);
    Result CreateStandardInformation(CmsTrCtx* ctx);
    Result SetStdInfo(CmsTrCtx* ctx, const RefsStdInfo* info, uint64_t flags);
    // Offsets 88..111 from the current and home numbers.
    Result RefsConvertToStandardInfoExternalId(CmsTrCtx* ctx);

    // ---- the framework's view ----

    Result GetObjectInfo(CmsTrCtx* ctx, FileInfo* info);
    // In the volume's own transaction (one retry on a full log).
    Result SetObjectInfo(const FileInfo* info, uint32_t mask);

    // ---- the data stream (the first of the list) ----

    Result Read(CmsTrCtx* ctx, uint64_t offset, void* buffer, uint64_t length, uint64_t* done);
    Result Write(CmsTrCtx* ctx, uint64_t offset, const void* data, uint64_t length, uint64_t* done);
    Result Resize(CmsTrCtx* ctx, uint64_t size, uint64_t allocatedSize);
    Result GetSize(uint64_t* size, uint64_t* validLength, uint64_t* allocatedSize);
    // In the volume's own transaction (one retry on a full log); map flag
    // 0x1 refreshes the cached sizes.
    Result GetMapEx(uint64_t offset, uint64_t length, uint32_t flags, MapInfo* map);

    // ---- write back and removal ----

    // closing: the references closing now; the last holder of an unlinked
    // record deletes it.
    Result Flush(CmsTrCtx* ctx, int32_t closing);
    Result FlushIndex(CmsTrCtx* ctx, uint32_t flags, bool* outFlag);
    Result Delete(CmsTrCtx* ctx);

    // ---- attribute rows ----

    Result CreateIndex(CmsTrCtx* ctx);
    Result RefsCreateAttribute38(CmsTrCtx* ctx, const uint8_t* linkData, uint32_t length);
    Result RefsDeleteAttributeRecord(CmsTrCtx* ctx);
    Result RefsInsertStreamAttribute(CmsTrCtx* ctx, uint16_t integrity);

    // ---- file-id rows (on a directory's record) ----

    // A name reference (nameKey given) or a forward reference (forward
    // given: {file number, directory hi}) under the number.
    Result RefsCreateFileId2(CmsTrCtx* ctx, const RefsNameKey* nameKey,
                             const SmsBigIdentifier* forward, uint64_t fileNumber);
    // Pins the row of id.Low into stack/row; the caller unpins.
    Result RefsFindFileId(CmsTrCtx* ctx, const SmsBigIdentifier& id, SmsLookupStack* stack,
                          CmsRow* row);
    Result RefsDeleteFileId2(CmsTrCtx* ctx, uint64_t fileNumber);

    // ---- directory rows (on a directory's record) ----

    Result ComposeDirIndexEntry(CmsTrCtx* ctx, const CmsRow& row, RefsComposeEntry* entry,
                                uint64_t* fileNumber);
    // Copies the entry and its name into *buffer (grown when missing or
    // short: fixed part, name and 22 spare bytes; *size follows).
    Result ReallocateAndCopyIndexEntryIntoBuffer(CmsTrCtx* ctx, const CmsRow& row,
                                                 RefsComposeEntry** buffer, uint32_t* size);
    Result RefsDeleteDirectoryLink(CmsTrCtx* ctx, const uint8_t* linkData, uint32_t length);
    Result RefsDeleteDirectoryLinkByRow(CmsTrCtx* ctx, const CmsKey& key);

    // ---- moves ----

    // Moves this file's table under the target directory as name, keeping
    // its identifier; owner is the directory of its identifier's hi.
    Result RefsMoveFile(CmsTrCtx* ctx, CFileReFsRecord* target, CFileReFsRecord* owner,
                        const uint16_t* name, uint32_t units);
    // Once a move is committed: the file's table and its streams' tables
    // take the tree of the directory that holds them now as their master.
    void RefsMoveTablesToParentTree(CmsTrCtx* ctx);
    void RefsUpdateFcb(CFileReFsRecord* second, uint32_t changeBits);
    Result RefsUpdateDuplicateInfo(CmsTrCtx* ctx, void* context, CFileReFsRecord* record);

    // ---- attribute lookup (AttributeContext of the trash header) ----

    // Binds the context to the record table, drops its pinned row and
    // enumerates the first match (type 0: every attribute; no name or
    // exact: the name must match whole). The end of the attributes is
    // 0xC0000225.
    Result RefsLookupInFileRecord(CmsTrCtx* ctx, uint32_t type, const uint16_t* name,
                                  uint32_t units, bool flag, AttributeContext* context);
    Result RefsLookupNextInFileRecord(CmsTrCtx* ctx, uint32_t type, const uint16_t* name,
                                      uint32_t units, bool flag, AttributeContext* context);
    void PrepareContextForUse(AttributeContext* context);

    // ---- named streams and links ----

    // Names packed as NUL-terminated UTF-16; kind (may be null) gets 2.
    Result ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count,
                       uint8_t* kind);
    Result ReadStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                      void* buffer, uint32_t size, uint32_t* done);
    Result WriteStream(uint8_t kind, const void* name, uint32_t nameLength);
    Result RemoveStream(uint8_t kind, const void* name, uint32_t nameLength);
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length);

    // ---- streams ----

    // The record takes the caller's reference; at the head (the data
    // stream) or the end of its list.
    void LinkStream(CmsStream* stream, bool atHead);
    // The first stream, or null.
    CmsStream* DataStream() const;
    uint32_t StreamCount() const;
    // Drops every stream's reference.
    void ReleaseStreams();

    // ---- what the record holds ----

    const SmsBigIdentifier& Id() const { return m_id; }
    uint64_t PackedId() const { return m_packedId; }
    bool IsDirectory() const { return m_id.Low == 0; }
    CFileSystemRefs* Volume() const { return m_volume; }
    api::IBaseMemoryManager* MemoryManager() const { return m_pMM; }
    api::rb_node* TreeNode() { return &m_node.Node; }
    static CFileReFsRecord* FromTreeNode(api::rb_node* node);
    CFSObject* OpenObject() const { return m_openObject; }
    void SetOpenObject(CFSObject* object) { m_openObject = object; }
    CFileReFsRecord* Parent() const { return m_parent; }
    // Takes a reference on the new parent, drops the old one. False, and
    // nothing changed, for this record or one of its descendants (the
    // references would never go).
    bool SetParent(CFileReFsRecord* parent);
    const RefsNameKey* NameKey() const { return m_nameKey; }
    // The record takes the key (freed with Refs1FreeNameKey).
    void SetNameKey(RefsNameKey* key);
    CmsBPlusTable* RecordTable() const { return m_recordTable; }
    CmsBPlusTable* DirectoryTable() const { return m_directoryTable; }
    // The record takes the caller's reference.
    void SetRecordTable(CmsBPlusTable* table);
    void SetDirectoryTable(CmsBPlusTable* table);
    RefsSecurityShared*& SharedSecurity() { return m_sharedSecurity; }

    uint32_t State() const { return m_state; }
    void SetState(uint32_t bits) { m_state |= bits; }
    void ClearState(uint32_t bits) { m_state &= ~bits; }
    bool IsUnlinked() const { return (m_state & kRefs3RecUnlinked) != 0; }
    uint64_t Flags() const { return m_flags; }
    void SetFlags(uint64_t bits) { m_flags |= bits; }
    void ClearFlags(uint64_t bits) { m_flags &= ~bits; }
    bool IsDirty() const { return (m_flags & kRefs3FcbDirty) != 0; }
    void MarkDirty() { m_flags |= kRefs3FcbDirty; }
    uint32_t Flags2() const { return m_flags2; }
    void SetFlags2(uint32_t bits) { m_flags2 |= bits; }
    // The current time of the volume's time source (0 without one).
    uint64_t Now() const;

    // Cached standard information (public: the directory code fills it in
    // and the check reads it).
    uint64_t CreationTime = 0;
    uint64_t ModificationTime = 0;
    uint64_t ChangeTime = 0;
    uint64_t AccessTime = 0;
    uint64_t AllocatedSize = 0;
    uint64_t Size = 0;
    uint32_t Attributes = 0;
    uint32_t ReparseTag = 0;
    uint32_t ChangeBits = 0;
    uint16_t LinkCount = 0;
    uint16_t LinkCount2 = 0;
    uint64_t SecurityId = 0;
    uint64_t ExtraValue = 0;
    uint64_t CurrentFileNumber = 0;  // directory: the kept value
    uint64_t HomeFileNumber = 0;
    uint64_t HomeDirectory = 0;
    uint64_t AllocatedAtOpen = 0;
    uint64_t NextFileNumber = 0;  // directory: the next number handed out

    // The constant keys of the record table.
    static const RefsUnnamedAttributeKey s_DataStreamKey;  // {0x80, 0}
    static const RefsUnnamedAttributeKey s_LinkKey;        // {0x38, 0}
    static const RefsUnnamedAttributeKey s_ReparseKey;     // {0xC0, 0}

private:
    struct RecordNode {
        api::rb_node Node;
        CFileReFsRecord* Owner;
    };

    CFileReFsRecord(CFileSystemRefs* volume, const SmsBigIdentifier& id);
    ~CFileReFsRecord();
    CFileReFsRecord(const CFileReFsRecord&) = delete;
    CFileReFsRecord& operator=(const CFileReFsRecord&) = delete;

    // Releases everything the record holds.
    void Dtor();
    Result DeleteDirectory(CmsTrCtx* ctx);
    Result DeleteFile(CmsTrCtx* ctx);
    // The cached fields as a RefsStdInfo over the stored one.
    void FillStdInfo(RefsStdInfo* info) const;
    // Rows of this record's tables, through the meta path for meta tables.
    Result InsertRow(CmsTrCtx* ctx, CmsTable* table, const CmsRow& row);
    Result DeleteRow(CmsTrCtx* ctx, CmsTable* table, const CmsKey& key);
    Result PinRow(CmsTrCtx* ctx, CmsTable* table, const CmsKey& key, uint32_t flags, CmsRow* row,
                  SmsLookupStack* stack);
    // The sizes of the data stream into the cached fields (dirty when they
    // change).
    void FollowStreamSizes();
    // Stores the directory's next file number (standard information offset
    // 88 and its object-table record payload).
    Result PersistNextFileNumber(CmsTrCtx* ctx);

    api::IBaseMemoryManager* m_pMM;
    CFileSystemRefs* m_volume;
    RecordNode m_node{};
    SmsBigIdentifier m_id;
    uint64_t m_packedId;
    CFSObject* m_openObject = nullptr;
    int32_t m_refCount = 1;
    uint32_t m_state = kRefs3RecNew;
    uint64_t m_flags = kRefs3FcbAllocated;
    RefsSecurityShared* m_sharedSecurity = nullptr;
    CmsBPlusTable* m_recordTable = nullptr;
    CFileReFsRecord* m_parent = nullptr;
    RefsNameKey* m_nameKey = nullptr;
    CmsStream::Link m_streams{};  // ring head of the open streams
    uint32_t m_flags2 = 0;
    CmsBPlusTable* m_directoryTable = nullptr;
};

}  // namespace VOZD
