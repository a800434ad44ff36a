// The file record shared by every object of one file or directory, and the
// on-disk rows of files and directories.
//
// A directory is a table object in the object table (id = its object id)
// whose rows are: the standard-information child table under
// s_StdAttribute (its root data is the directory's standard information,
// its rows the index-root and back-reference rows), one name row per entry
// ({0x30, 1, name}: the file's embedded table, whose root record is the row
// data; {0x30, 2, name}: a 72-byte link to a subdirectory) and one file-id
// row per file. Everything read from disk goes through the parsers below,
// which check every length and offset against the bytes they were given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/api/rb_tree.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// ---- identifiers ----

// Object ids of the fixed directories; every id with High up to the limit
// (other than the root) is a system object.
inline constexpr uint64_t kRefs1RootDirectory = 0x600;
inline constexpr uint64_t kRefs1MetadataDirectory = 0x520;
inline constexpr uint64_t kRefs1SystemObjectLimit = 0x6FF;
// The record {0x520, 0x100} is the volume's direct-access file: the files
// opened under it get no data stream.
inline constexpr uint64_t kRefs1DasdFileLow = 0x100;

inline bool Refs1IsDirectoryId(const SmsBigIdentifier1& id) {
    return id.Low == 0;
}
inline bool Refs1IsSystemId(const SmsBigIdentifier1& id) {
    return id.High <= kRefs1SystemObjectLimit && id.High != kRefs1RootDirectory;
}

// ---- attributes ----

// NTFS-style attribute bits of the standard information.
inline constexpr uint32_t kRefs1AttrReadOnly = 0x1;
inline constexpr uint32_t kRefs1AttrHidden = 0x2;
inline constexpr uint32_t kRefs1AttrSystem = 0x4;
inline constexpr uint32_t kRefs1AttrDirectory = 0x10;
inline constexpr uint32_t kRefs1AttrArchive = 0x20;
inline constexpr uint32_t kRefs1AttrDevice = 0x40;
inline constexpr uint32_t kRefs1AttrExtra = 0x800;  // the "extra flag" of a new object
inline constexpr uint32_t kRefs1AttrDirectoryIndex = 0x10000000;
// Mask that tells the special files (sockets, FIFOs, links, devices) apart.
inline constexpr uint32_t kRefs1AttrSpecialMask = 0xDE;

// Bits of the framework's attribute word (FileInfo::attributes).
inline constexpr uint32_t kRefs1InfoPlain = 0x4000000;
inline constexpr uint32_t kRefs1InfoSpecial = 0xC000000;  // socket, FIFO
inline constexpr uint32_t kRefs1InfoSymLink = 0x8000400;
inline constexpr uint32_t kRefs1InfoDevice = 0x8000000;

// Unix modes of the special files.
inline constexpr uint16_t kRefs1ModeSocket = 0140644;
inline constexpr uint16_t kRefs1ModeFifo = 010644;
inline constexpr uint16_t kRefs1ModeSymLink = 0120777;
inline constexpr uint16_t kRefs1ModeBlock = 060644;
inline constexpr uint16_t kRefs1ModeChar = 020644;

// The first bytes of an Interix-style link and of the device files.
inline constexpr uint8_t kRefs1LinkSignature[8] = {0x49, 0x6E, 0x74, 0x78, 0x4C, 0x4E, 0x4B, 0x01};
inline constexpr uint8_t kRefs1BlockSignature[8] = {'I', 'n', 't', 'x', 'B', 'L', 'K', 0};
inline constexpr uint8_t kRefs1CharSignature[8] = {'I', 'n', 't', 'x', 'C', 'H', 'R', 0};
// Sizes of the special files the record reads to recognise them.
inline constexpr uint64_t kRefs1LinkMinSize = 9;
inline constexpr uint64_t kRefs1LinkMaxSize = 8199;
inline constexpr uint64_t kRefs1DeviceSize = 24;

// ---- the standard information ----

// 116 bytes at byte 0 of a file table's (or a directory's
// standard-information table's) root data.
#pragma pack(push, 1)
struct RefsStdInfo1 {
    uint64_t CreationTime;  // 100 ns since 1601-01-01 UTC
    uint64_t LastWriteTime;
    uint64_t ChangeTime;
    uint64_t LastAccessTime;
    uint32_t Attributes;
    uint32_t Flags;  // bit 0: the alternate state; the rest written as 0
    uint64_t IdHigh;
    uint64_t IdLow;
    uint32_t SecurityHash;
    uint32_t SecurityIndex;
    uint64_t FileSize;
    uint64_t AllocatedSize;
    uint64_t Zero80;
    uint64_t Zero88;
    uint32_t Zero96;
    uint32_t Zero100;
    uint64_t NextFileNumber;  // directories; 1 at creation
    uint16_t LinkCount;       // written as 1
    uint16_t Zero114;
};
#pragma pack(pop)
static_assert(sizeof(RefsStdInfo1) == 116);
static_assert(offsetof(RefsStdInfo1, LastWriteTime) == 8);
static_assert(offsetof(RefsStdInfo1, ChangeTime) == 16);
static_assert(offsetof(RefsStdInfo1, LastAccessTime) == 24);
static_assert(offsetof(RefsStdInfo1, Attributes) == 32);
static_assert(offsetof(RefsStdInfo1, Flags) == 36);
static_assert(offsetof(RefsStdInfo1, IdHigh) == 40);
static_assert(offsetof(RefsStdInfo1, SecurityHash) == 56);
static_assert(offsetof(RefsStdInfo1, SecurityIndex) == 60);
static_assert(offsetof(RefsStdInfo1, FileSize) == 64);
static_assert(offsetof(RefsStdInfo1, AllocatedSize) == 72);
static_assert(offsetof(RefsStdInfo1, Zero80) == 80);
static_assert(offsetof(RefsStdInfo1, NextFileNumber) == 104);
static_assert(offsetof(RefsStdInfo1, LinkCount) == 112);

// The standard information lies at this byte of a file's name row data (the
// root record of the file's embedded table).
inline constexpr uint32_t kRefs1FileRowStdInfo = 40;
inline constexpr uint32_t kRefs1StdInfoNextFileNumber = offsetof(RefsStdInfo1, NextFileNumber);

// ---- keys ----

// Leading words of the directory table's pair keys.
inline constexpr uint16_t kRefs1KeyStdAttribute = 0x10;
inline constexpr uint16_t kRefs1KeyFileId = 0x20;
inline constexpr uint16_t kRefs1KeyName = 0x30;
inline constexpr uint16_t kRefs1KeyFileIdForm = 0x8000;  // binary payload
// Kinds of the name keys.
inline constexpr uint16_t kRefs1NameFile = 1;
inline constexpr uint16_t kRefs1NameDirectory = 2;
// Names are 1 to 255 UTF-16 units without terminator.
inline constexpr uint32_t kRefs1MaxNameUnits = 255;
// Key lengths a name row may have: 4 bytes of words and 1 to 255 units
// (6..514; 515 is accepted as a row key length, its odd byte ignored).
inline constexpr uint32_t kRefs1MinNameKey = 6;
inline constexpr uint32_t kRefs1MaxNameKey = 515;
// Lookup flags that compare a bare name with the name part of name rows.
inline constexpr uint32_t kRefs1NameLookupFlags = 0x98000;

// A name key as a record holds it: the name's byte count, then the key
// handed to tables ({u16 0x30, u16 kind, UTF-16 name}, name bytes + 4).
// Allocated with the name behind it.
struct RefsNameKey1 {
    uint16_t NameBytes;
    uint16_t KeyWord;
    uint16_t Kind;
    uint16_t Name[1];  // NameBytes / 2 units

    uint32_t KeyLength() const { return uint32_t(NameBytes) + 4; }
    const uint8_t* KeyData() const { return reinterpret_cast<const uint8_t*>(&KeyWord); }
    CmsKey Key() const { return CmsKey{KeyLength(), KeyData()}; }
    uint32_t Units() const { return NameBytes / 2; }
};
static_assert(offsetof(RefsNameKey1, KeyWord) == 2);
static_assert(offsetof(RefsNameKey1, Name) == 6);

// A new name key {0x30, kind, name} from the manager, null without memory
// or for a name outside 1..255 units. Free it with Refs1FreeNameKey.
RefsNameKey1* Refs1MakeNameKey(api::IBaseMemoryManager* mm, uint16_t kind, const uint16_t* name,
                               uint32_t units);
// Frees a key made by Refs1MakeNameKey; the constant key is left alone.
void Refs1FreeNameKey(api::IBaseMemoryManager* mm, const RefsNameKey1* key);

// What a name row's key says, pointing into the key.
struct Refs1NameView {
    uint16_t Kind;
    const uint8_t* Name;  // UTF-16 units, possibly unaligned
    uint32_t Units;
};
// A directory-table key that is a name key: u16 0x30, a length of 6..515
// bytes. False (view untouched) for any other key.
bool Refs1ParseNameKey(const CmsKey& key, Refs1NameView* view);
// A name this driver hands to framework callers: 1..255 units, no '/' or
// NUL, not "." or "..". Names failing it are damage.
bool Refs1NameIsSafe(const uint8_t* name, uint32_t units);

// The file-id key: u16 0x20, u16 0x8000, u32 0, then the file's id.
struct RefsFileIdKey1 {
    uint16_t KeyWord;
    uint16_t Form;
    uint32_t Zero;
    uint64_t IdHigh;
    uint64_t IdLow;
};
static_assert(sizeof(RefsFileIdKey1) == 24);
static_assert(offsetof(RefsFileIdKey1, Zero) == 4);
static_assert(offsetof(RefsFileIdKey1, IdHigh) == 8);
RefsFileIdKey1 Refs1MakeFileIdKey(const SmsBigIdentifier1& id);
// True when the key is a whole file-id key; the id goes to id (may be null).
bool Refs1ParseFileIdKey(const CmsKey& key, SmsBigIdentifier1* id);

// ---- rows of the directory table ----

// Rows of a directory are inserted with this split percent.
inline constexpr uint32_t kRefs1DirectorySplitPercent = 90;

// File-id row kinds.
inline constexpr uint16_t kRefs1FileIdHere = 0;
inline constexpr uint16_t kRefs1FileIdMoved = 1;

// Head of the name-link variant: the name follows at NameOffset (12).
struct RefsFileIdNameHead1 {
    uint16_t Kind;  // 0
    uint16_t Zero2;
    uint32_t Zero4;
    uint16_t NameOffset;  // 12
    uint16_t NameBytes;
};
static_assert(sizeof(RefsFileIdNameHead1) == 12);
static_assert(offsetof(RefsFileIdNameHead1, NameOffset) == 8);
// The moved variant (24 bytes): the directory that now holds the file.
struct RefsFileIdMoved1 {
    uint16_t Kind;  // 1
    uint16_t Zero2;
    uint32_t Zero4;
    uint64_t DirectoryHigh;
    uint64_t DirectoryLow;
};
static_assert(sizeof(RefsFileIdMoved1) == 24);
static_assert(offsetof(RefsFileIdMoved1, DirectoryHigh) == 8);

// Bytes of a name-link row for a name of that many units (a multiple of 8).
inline constexpr uint32_t Refs1FileIdNameRowLength(uint32_t units) {
    return uint32_t(RefsAlign8(sizeof(RefsFileIdNameHead1) + uint64_t{units} * 2));
}
// Builds a name-link row into out (Refs1FileIdNameRowLength(units) bytes,
// tail zeroed).
void Refs1BuildFileIdNameRow(uint8_t* out, const uint8_t* name, uint32_t units);
RefsFileIdMoved1 Refs1MakeFileIdMovedRow(const SmsBigIdentifier1& directory);
// A file-id row's value: kind 0 gives the name (checked to lie inside the
// value, words 0, even length), kind 1 the directory. False for a value
// that is too short, malformed or of another kind.
struct Refs1FileIdView {
    uint16_t Kind;
    const uint8_t* Name;  // kind 0
    uint32_t Units;
    SmsBigIdentifier1 Directory;  // kind 1
};
bool Refs1ParseFileIdRow(const uint8_t* value, uint32_t length, Refs1FileIdView* view);

// Index-root row (s_RootAttribute), 148 bytes.
inline constexpr uint32_t kRefs1IndexRootRowLength = 148;
void Refs1BuildIndexRootRow(uint8_t out[kRefs1IndexRootRowLength]);

// The back-reference record (s_DirStream row of a directory's
// standard-information table), followed by the UTF-16 name.
#pragma pack(push, 1)
struct RefsBackReference1 {
    uint64_t Zero0;
    uint64_t ParentObjectId;
    uint64_t CreationTime;
    uint64_t LastWriteTime;
    uint64_t ChangeTime;
    uint64_t LastAccessTime;
    uint64_t AllocatedSize;
    uint64_t FileSize;
    uint64_t Attributes;  // low 32 bits; 0x10000000 added by a rename's link
    uint16_t NameUnits;
    uint16_t Zero74;
    uint8_t RenameMark;  // 88 when written by a rename link, else 0
    uint8_t Zero77;
    uint16_t KeyWord;  // 0x30
    uint16_t Kind;     // 2 for a directory
    // uint16_t Name[NameUnits] follows at 82
};
#pragma pack(pop)
static_assert(sizeof(RefsBackReference1) == 82);
static_assert(offsetof(RefsBackReference1, ParentObjectId) == 8);
static_assert(offsetof(RefsBackReference1, AllocatedSize) == 48);
static_assert(offsetof(RefsBackReference1, Attributes) == 64);
static_assert(offsetof(RefsBackReference1, NameUnits) == 72);
static_assert(offsetof(RefsBackReference1, RenameMark) == 76);
static_assert(offsetof(RefsBackReference1, KeyWord) == 78);
static_assert(offsetof(RefsBackReference1, Kind) == 80);
inline constexpr uint8_t kRefs1RenameMark = 88;
// Head of the back-reference row: the record follows at RecordOffset (12).
struct RefsBackReferenceHead1 {
    uint32_t Zero0;
    uint32_t RecordLength;
    uint16_t RecordOffset;  // 12
    uint16_t One;           // 1
};
static_assert(sizeof(RefsBackReferenceHead1) == 12);
static_assert(offsetof(RefsBackReferenceHead1, RecordLength) == 4);
static_assert(offsetof(RefsBackReferenceHead1, RecordOffset) == 8);
static_assert(offsetof(RefsBackReferenceHead1, One) == 10);
inline constexpr uint32_t kRefs1BackReferenceRecordOffset = 12;
inline constexpr uint32_t Refs1BackReferenceRecordLength(uint32_t units) {
    return uint32_t(sizeof(RefsBackReference1)) + units * 2;
}
// The whole row: the record's length rounded up to 8, plus 12.
inline constexpr uint32_t Refs1BackReferenceRowLength(uint32_t units) {
    return uint32_t(RefsAlign8(Refs1BackReferenceRecordLength(units))) +
           kRefs1BackReferenceRecordOffset;
}
// Builds the back-reference record (Refs1BackReferenceRecordLength bytes):
// the head fields from `head`, the name behind them.
void Refs1BuildBackReference(uint8_t* out, const RefsBackReference1& head, const uint8_t* name,
                             uint32_t units);
// Wraps a record of recordLength bytes into a row (out holds
// Refs1BackReferenceRowLength bytes for the record's units).
void Refs1BuildBackReferenceRow(uint8_t* out, const uint8_t* record, uint32_t recordLength);
// The record inside a back-reference row, checked; false when malformed.
bool Refs1ParseBackReferenceRow(const uint8_t* value, uint32_t length, RefsBackReference1* head,
                                const uint8_t** name);

// The directory link row (data of a {0x30, 2, name} row), 72 bytes.
struct RefsDirLink1 {
    uint64_t IdHigh;  // the subdirectory's object id
    uint64_t IdLow;   // 0
    uint64_t CreationTime;
    uint64_t LastWriteTime;
    uint64_t ChangeTime;
    uint64_t LastAccessTime;
    uint64_t AllocatedSize;
    uint64_t FileSize;
    uint64_t Attributes;  // u32 value, zero-extended
};
static_assert(sizeof(RefsDirLink1) == 72);
static_assert(offsetof(RefsDirLink1, CreationTime) == 16);
static_assert(offsetof(RefsDirLink1, LastAccessTime) == 40);
static_assert(offsetof(RefsDirLink1, AllocatedSize) == 48);
static_assert(offsetof(RefsDirLink1, Attributes) == 64);
// A link row's value: false when shorter than 72 bytes or its id has a
// non-zero Low.
bool Refs1ParseDirLink(const uint8_t* value, uint32_t length, RefsDirLink1* link);

// A file row's value (the root record of the file's table): its standard
// information at byte 40, false when the value is too short.
bool Refs1ParseFileRow(const uint8_t* value, uint32_t length, RefsStdInfo1* info);

// The data-stream row (s_DataStream) of a new file: 352 bytes, zero but
// byte 40 = 1 and the u16 at 42 = the setting.
inline constexpr uint32_t kRefs1DataStreamRowLength = 352;
void Refs1BuildDataStreamRow(uint8_t out[kRefs1DataStreamRowLength], uint16_t setting);

// What a special file's first bytes and size make of it: the bits added to
// the FileInfo attribute word, the mode and the device; false for a plain
// file. head holds
// headLength bytes read from position 0 (8 for a link, 24 for a device).
bool Refs1SpecialFile(uint32_t attributes, uint64_t size, const uint8_t* head, uint32_t headLength,
                      uint32_t* word, uint16_t* mode, uint32_t* device);
// The device number of a device file's minor and major numbers.
uint32_t Refs1DeviceNumber(uint32_t minor, uint32_t major);

// ---- the record ----

// State byte.
inline constexpr uint8_t kRefs1RecVolumeMade = 0x1;
inline constexpr uint8_t kRefs1RecDeleted = 0x2;  // removed when the last reference flushes
inline constexpr uint8_t kRefs1RecDirty = 0x10;   // standard information to write

// Record flags.
inline constexpr uint64_t kRefs1FcbNotOnDisk = 0x1;
inline constexpr uint64_t kRefs1FcbVolumeMade = 0x40;
inline constexpr uint64_t kRefs1FcbSystem = 0x100;
inline constexpr uint64_t kRefs1FcbCreateMode0 = 0x200;
inline constexpr uint64_t kRefs1FcbCreateModeOther = 0x400;
inline constexpr uint64_t kRefs1FcbStdInfoLoaded = 0x800;
inline constexpr uint64_t kRefs1FcbOpened = 0x20000;
inline constexpr uint64_t kRefs1FcbTableOpen = 0x1000000;
inline constexpr uint64_t kRefs1FcbNoStdInfoWrite = 0x2000000;
inline constexpr uint64_t kRefs1FcbAlternate = 0x8000000;

// Index flags.
inline constexpr uint32_t kRefs1IndexAccessTimeChanged = 0x1;
inline constexpr uint32_t kRefs1IndexFlag20000000 = 0x20000000;

// Attempts of a step that keeps answering log full before its status is
// returned (each after a volume flush).
inline constexpr uint32_t kRefs1LogFullAttempts = 4;

// The record's node in the volume's tree of open records.
struct RefsRecordNode1 {
    api::rb_node Node;
    CFileReFsRecord1* Owner;
};

class CFileReFsRecord1 {
public:
    // A record for the id as the volume makes it: reference count 1, state
    // bit 0x1, flag 0x40, not in any tree yet. Null without memory.
    static CFileReFsRecord1* Make(CFileSystemRefs1* volume, const SmsBigIdentifier1& id);

    // References. Release at the last one takes the record out of the
    // volume's tree of open records and destroys it (the parent record's
    // reference goes with it).
    void AddRef() { ++m_refCount; }
    int32_t Release();
    int32_t RefCount() const { return m_refCount; }

    // Prepares a record the volume has just made for a new object.
    Result Create(uint32_t mode, const uint16_t* name, uint32_t units);
    // Binds the record to its tables, opened (existing) or made, then reads
    // or initialises the standard information. A file's table is the child
    // of parentTable under its name; a directory's are its own table object
    // and that table's s_StdAttribute child (parentTable is not needed).
    // Statuses are the engine's; a user object whose stored link count is
    // 0 is kErrInvalid.
    Result Init(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units, CmsBPlusTable1* parentTable,
                bool existing, bool isFile, CFileReFsRecord1* parent);
    // Init of an existing file under its parent record, and its data stream.
    Result Init2(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units, CFileReFsRecord1* parent);
    Result RefsUpdateFcbInfoFromDisk(CmsTrCtx1* ctx);
    Result RefsInitializeFcbAndStdInfo(CmsTrCtx1* ctx, bool isDirectory, bool extraFlag,
                                       uint32_t attributes);
    // The tables only (no standard information); a new directory gets its
    // table object and standard-information table, next file number 1.
    Result InitFromDisk(CmsTrCtx1* ctx, bool existing, bool isFile, CmsBPlusTable1* parentTable);
    Result RefsOpenFile(CmsTrCtx1* ctx, CmsBPlusTable1* parentTable);
    Result OpenRefsObjectForFcb(CmsTrCtx1* ctx, uint32_t flag, CmsBPlusTable1* parentTable);

    // The standard information.
    Result UpdateStandardInformation(CmsTrCtx1* ctx);
    Result SetStdInfo(CmsTrCtx1* ctx, const RefsStdInfo1* info, uint32_t offset);
    Result CreateStandardInformation(CmsTrCtx1* ctx);
    // The framework's view. SetObjectInfo runs in the volume's context
    // (log full retried a few times after a volume flush; library codes at
    // the end; kErrReadOnly on a volume that may not write).
    Result GetObjectInfo(CmsTrCtx1* ctx, FileInfo* info);
    Result SetObjectInfo(const FileInfo* info, uint32_t flags);

    // Data through the first stream (kErrInvalid without one).
    Result GetSize(uint64_t* size, uint64_t* validLength, uint64_t* allocatedSize);
    Result Read(CmsTrCtx1* ctx, uint64_t position, void* buffer, uint64_t length,
                uint64_t* bytesRead);
    Result Write(CmsTrCtx1* ctx, uint64_t position, const void* data, uint64_t length,
                 uint64_t* bytesWritten);
    // A new valid length above the stream's is taken as the stream's: the
    // bytes a size change adds read as zeros.
    Result Resize(CmsTrCtx1* ctx, CmsStream1* stream, uint64_t newSize,
                  const uint64_t* newValidLength);
    // Runs in the volume's context, with bounded log-full retries.
    Result GetMapEx(uint64_t position, uint64_t length, uint32_t flags, MapInfo* map);

    // File-id rows of this directory.
    Result RefsCreateFileId(CmsTrCtx1* ctx, const RefsNameKey1* nameKey,
                            const SmsBigIdentifier1* directory, const SmsBigIdentifier1& id);
    // Pins the row (exact match) into the caller's stack; the caller
    // unpins it (UnpinInIndex on DirectoryTable()) and returns the stack.
    Result RefsFindFileId(CmsTrCtx1* ctx, const SmsBigIdentifier1& id, SmsLookupStack1* stack,
                          CmsRow* row);
    Result RefsDeleteFileId(CmsTrCtx1* ctx, const SmsBigIdentifier1& id);

    // The fixed rows of a new object.
    Result CreateIndex(CmsTrCtx1* ctx);
    Result RefsCreateAttribute38(CmsTrCtx1* ctx, const uint8_t* record, uint32_t length);
    Result RefsInsertStreamAttribute(CmsTrCtx1* ctx, uint16_t setting);

    // Removes the object from disk (the parent record is required): a
    // file's streams are emptied and their run tables deleted first, each
    // step committed, then its file-id row, table and name row go; a
    // directory's link row, standard-information table and table. A
    // failure aborts the context (what was committed stays).
    Result Delete(CmsTrCtx1* ctx);
    // closing: the number of references closing now; the last one of a
    // deleted record deletes it.
    Result Flush(CmsTrCtx1* ctx, int32_t closing);
    Result FlushIndex(CmsTrCtx1* ctx, uint32_t mode);

    // Streams: the record takes the caller's reference and links the stream
    // at the end of its list.
    void LinkStream(CmsStream1* stream);
    CmsStream1* FirstStream() const { return m_streams; }
    // Drops every stream's reference.
    void ReleaseStreams();

    // The directory link row of this (directory) record: its id, times,
    // sizes and attributes.
    RefsDirLink1 MakeDirLink() const;
    // The head of a back-reference record naming this record under the
    // parent: times, sizes, attributes (0x10000000 added for a directory
    // when written by a rename's link, which also sets the mark 88), the
    // key word and the kind; the caller adds the name.
    RefsBackReference1 MakeBackReference(uint64_t parentObjectId, uint32_t nameUnits,
                                         bool byRename) const;

    // The new parent record (one reference taken; the old one dropped).
    // False, nothing changed, for a parent that is this record or one of
    // its descendants (the references would never go).
    bool SetParent(CFileReFsRecord1* parent);
    // Replaces the name key (the record takes the key).
    void SetNameKey(RefsNameKey1* key);
    // Takes the caller's reference on the table.
    void SetFileTable(CmsBPlusTable1* table);
    void SetDirectoryTable(CmsBPlusTable1* table);
    // The current time of the volume's time source (0 without one).
    uint64_t Now() const;
    // Sets the change time to now and marks the record dirty.
    void Touch(bool writeTime);

    // What the record knows.
    const SmsBigIdentifier1& Id() const { return m_id; }
    uint64_t PackedId() const { return m_packedId; }
    bool IsDirectory() const { return m_id.Low == 0; }
    CFileSystemRefs1* Volume() const { return m_volume; }
    CFileReFsRecord1* Parent() const { return m_parent; }
    CFSObject* OpenObject() const { return m_openObject; }
    void SetOpenObject(CFSObject* object) { m_openObject = object; }
    api::rb_node* TreeNode() { return &m_node.Node; }
    static CFileReFsRecord1* FromTreeNode(api::rb_node* node);
    uint8_t State() const { return m_state; }
    void SetState(uint8_t bits) { m_state |= bits; }
    void ClearState(uint8_t bits) { m_state &= uint8_t(~bits); }
    bool IsDeleted() const { return (m_state & kRefs1RecDeleted) != 0; }
    void MarkDeleted() { m_state |= kRefs1RecDeleted; }
    bool IsDirty() const { return (m_state & kRefs1RecDirty) != 0; }
    void MarkDirty() { m_state |= kRefs1RecDirty; }
    uint64_t Flags() const { return m_flags; }
    void SetFlags(uint64_t bits) { m_flags |= bits; }
    void ClearFlags(uint64_t bits) { m_flags &= ~bits; }
    const RefsNameKey1* NameKey() const { return m_nameKey; }
    CmsBPlusTable1* FileTable() const { return m_fileTable; }
    CmsBPlusTable1* DirectoryTable() const { return m_directoryTable; }
    RefsSecurityShared*& SharedSecurity() { return m_sharedSecurity; }

    // Times, sizes, attributes, security words and counters (public: the
    // directory code fills them in and the check reads them).
    uint64_t CreationTime = 0;
    uint64_t LastWriteTime = 0;
    uint64_t ChangeTime = 0;
    uint64_t LastAccessTime = 0;
    uint64_t AllocatedSize = 0;
    uint64_t FileSize = 0;
    uint32_t Attributes = 0;
    uint32_t Attributes2 = 0;
    uint32_t IndexFlags = 0;
    uint16_t StoredLinkCount = 0;
    uint16_t LinkCount = 0;
    uint64_t StoredAccessTime = 0;
    uint32_t SecurityHash = 0;
    uint32_t SecurityIndex = 0;
    uint64_t NextFileNumber = 0;

    // The constant keys.
    static const CmsKey s_StdAttribute;
    static const CmsKey s_DirStream;
    static const CmsKey s_DataStream;
    static const CmsKey s_RootAttribute;
    static const RefsNameKey1 ProtogonIndexFileKey;

private:
    CFileReFsRecord1(CFileSystemRefs1* volume, const SmsBigIdentifier1& id);
    ~CFileReFsRecord1();
    CFileReFsRecord1(const CFileReFsRecord1&) = delete;
    CFileReFsRecord1& operator=(const CFileReFsRecord1&) = delete;

    // The 116 bytes the record's fields make (for UpdateStandardInformation).
    void FillStdInfo(RefsStdInfo1* info) const;
    // Writes the standard information at offset with the spare-reserve flag.
    Result WriteStdInfo(CmsTrCtx1* ctx, const void* data, uint32_t length, uint32_t offset);
    Result DeleteDirectory(CmsTrCtx1* ctx);
    Result DeleteFile(CmsTrCtx1* ctx);
    void CopyStreamSizes(const CmsStream1* stream);

    api::IBaseMemoryManager* m_pMM;
    CFileSystemRefs1* m_volume;
    RefsRecordNode1 m_node;
    SmsBigIdentifier1 m_id;
    uint64_t m_packedId;
    CFSObject* m_openObject = nullptr;
    CFileReFsRecord1* m_parent = nullptr;
    int32_t m_refCount = 1;
    uint8_t m_state = 0;
    uint64_t m_flags = 0;
    RefsSecurityShared* m_sharedSecurity = nullptr;
    const RefsNameKey1* m_nameKey = nullptr;
    CmsBPlusTable1* m_fileTable = nullptr;
    CmsStream1* m_streams = nullptr;  // list head (CmsStream1::LinkInto)
    CmsBPlusTable1* m_directoryTable = nullptr;
};

}  // namespace VOZD
