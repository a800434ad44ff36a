// The rows of ReFS 3.x files and directories, byte by byte: identifiers,
// directory-table keys and values, the standard information, the link
// attribute, the attribute rows of a record table and the Interix-style
// special files. Builders write exactly the bytes below; parsers take bytes
// from disk and check every length and offset against what they were given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// ---- identifiers ----

// A directory is {0, its table's object id}; a file {its number in its
// owning directory, that directory's object id}.
inline constexpr uint64_t kRefs3RootDirectory = 0x600;
// Directories up to this id, other than the root, are system directories.
inline constexpr uint64_t kRefs3SystemDirectoryLimit = 0x6FF;
// The schema of every directory table.
inline constexpr uint32_t kRefs3DirectoryTableSchema = 304;

inline bool Refs3IsDirectoryId(const SmsBigIdentifier& id) {
    return id.Low == 0;
}
inline bool Refs3IsSystemDirectory(const SmsBigIdentifier& id) {
    return id.High <= kRefs3SystemDirectoryLimit && id.High != kRefs3RootDirectory;
}
// The order of the volume's record tree: hi ascending, then lo descending,
// both unsigned. -1 when a sorts before b, 0 equal, 1 after.
int32_t Refs3CompareRecordIds(const SmsBigIdentifier& a, const SmsBigIdentifier& b);

// ---- attributes and times ----

inline constexpr uint32_t kRefs3AttrReadOnly = 0x1;
inline constexpr uint32_t kRefs3AttrHidden = 0x2;
inline constexpr uint32_t kRefs3AttrSystem = 0x4;
inline constexpr uint32_t kRefs3AttrDirectory = 0x10;
inline constexpr uint32_t kRefs3AttrArchive = 0x20;
inline constexpr uint32_t kRefs3AttrDevice = 0x40;
inline constexpr uint32_t kRefs3AttrSparse = 0x200;
inline constexpr uint32_t kRefs3AttrReparse = 0x400;
inline constexpr uint32_t kRefs3AttrCompressed = 0x800;
inline constexpr uint32_t kRefs3AttrIntegrity = 0x8000;
// Marks a directory in memory, in directory links and in the link data.
inline constexpr uint32_t kRefs3AttrDirectoryIndex = 0x10000000;
// Attribute bits a creation keeps from its caller.
inline constexpr uint32_t kRefs3AttrCreateMask = 0x2B147;
// Unix write bits of a creating mode: none of them makes the file read-only.
inline constexpr uint32_t kRefs3ModeWriteBits = 0x92;

// ---- directory-table keys ----

inline constexpr uint16_t kRefs3KeyAttributeTable = 0x10;  // u32 key
inline constexpr uint16_t kRefs3KeyFileId = 0x20;
inline constexpr uint16_t kRefs3KeyName = 0x30;
inline constexpr uint16_t kRefs3KeyFileIdFlags = 0x8000;  // compared bytewise
inline constexpr uint16_t kRefs3NameFile = 1;
inline constexpr uint16_t kRefs3NameDirectory = 2;
// Lookup flags: a bare name against the names of the entries (no case), a
// whole key, and the rest.
inline constexpr uint32_t kRefs3NameLookupFlags = 0x98000;
inline constexpr uint32_t kRefs3FullKeyLookupFlags = 0x8000;
// Insert flags of the rows below.
inline constexpr uint32_t kRefs3RowInsertFlags = 0x5A;
// Key lengths a directory row may have.
inline constexpr uint32_t kRefs3MinDirectoryKey = 4;
inline constexpr uint32_t kRefs3MaxDirectoryKey = 65534;

// The key of a directory's attribute table in its own directory table.
inline constexpr uint32_t kRefs3AttributeTableKey = kRefs3KeyAttributeTable;

// A name key {u16 name bytes, u16 0x30, u16 kind, UTF-16 name}: the same
// layout as the 1.x one, so its helpers (Refs1MakeNameKey, Refs1FreeNameKey,
// Refs1ParseNameKey, Refs1NameIsSafe) serve both.
using RefsNameKey = RefsNameKey1;

// The file-id key: u16 0x20, u16 0x8000, u32 0, u64 file number, u64 0.
struct RefsFileIdKey {
    uint16_t KeyType;
    uint16_t KeyFlags;
    uint32_t Zero4;
    uint64_t FileNumber;
    uint64_t Zero16;
};
static_assert(sizeof(RefsFileIdKey) == 24);
static_assert(offsetof(RefsFileIdKey, FileNumber) == 8);
RefsFileIdKey Refs3MakeFileIdKey(uint64_t fileNumber);
// True for a whole file-id key; its number goes to fileNumber (may be null).
bool Refs3ParseFileIdKey(const CmsKey& key, uint64_t* fileNumber);

// ---- file-id row values ----

inline constexpr uint16_t kRefs3FileIdName = 0;
inline constexpr uint16_t kRefs3FileIdForward = 1;
// A name reference: the 12-byte head of the 1.x name-link row (same bytes),
// then the name, padded to 8 (Refs1FileIdNameRowLength, Refs1BuildFileIdNameRow).
// A forward reference: the file now lives in directory Hi as number Lo.
struct RefsFileIdForward {
    uint16_t Kind;  // 1
    uint16_t Zero2;
    uint32_t Zero4;
    uint64_t FileNumber;
    uint64_t DirectoryHigh;
};
static_assert(sizeof(RefsFileIdForward) == 24);
static_assert(offsetof(RefsFileIdForward, FileNumber) == 8);
static_assert(offsetof(RefsFileIdForward, DirectoryHigh) == 16);
RefsFileIdForward Refs3MakeFileIdForward(uint64_t fileNumber, uint64_t directoryHigh);
// A file-id value of either kind: kind 0 gives the name (inside the value),
// kind 1 the identifier. False for a short, malformed or unknown value.
struct Refs3FileIdView {
    uint16_t Kind;
    const uint8_t* Name;  // kind 0, UTF-16, possibly unaligned
    uint32_t Units;
    SmsBigIdentifier Target;  // kind 1: {file number, directory hi}
};
bool Refs3ParseFileIdRow(const uint8_t* value, uint32_t length, Refs3FileIdView* view);

// ---- the standard information ----

#pragma pack(push, 1)
struct RefsStdInfo {
    uint64_t CreationTime;  // 100 ns since 1601-01-01
    uint64_t ModificationTime;
    uint64_t ChangeTime;
    uint64_t AccessTime;
    uint32_t Attributes;
    uint32_t Flags;  // bit 0 mirrored in record flag 0x8000000
    uint64_t SecurityId;
    uint64_t Size;
    uint64_t AllocatedSize;
    uint64_t ExtraValue;
    uint64_t Zero72;
    uint32_t ReparseTagLow;  // the tag with its upper 16 bits cleared
    uint32_t ReparseTag;
    uint64_t FileNumber;      // file: current number; directory: next number
    uint64_t HomeFileNumber;  // file moved away: its identifier lo; directory: kept value
    uint64_t HomeDirectory;   // file moved away: its identifier hi
    uint16_t LinkCount;       // written as 1
    uint16_t Zero114;
};
#pragma pack(pop)
static_assert(sizeof(RefsStdInfo) == 116);
static_assert(offsetof(RefsStdInfo, Attributes) == 32);
static_assert(offsetof(RefsStdInfo, Flags) == 36);
static_assert(offsetof(RefsStdInfo, SecurityId) == 40);
static_assert(offsetof(RefsStdInfo, Size) == 48);
static_assert(offsetof(RefsStdInfo, AllocatedSize) == 56);
static_assert(offsetof(RefsStdInfo, ExtraValue) == 64);
static_assert(offsetof(RefsStdInfo, ReparseTagLow) == 80);
static_assert(offsetof(RefsStdInfo, ReparseTag) == 84);
static_assert(offsetof(RefsStdInfo, FileNumber) == 88);
static_assert(offsetof(RefsStdInfo, HomeFileNumber) == 96);
static_assert(offsetof(RefsStdInfo, HomeDirectory) == 104);
static_assert(offsetof(RefsStdInfo, LinkCount) == 112);
inline constexpr uint32_t kRefs3StdInfoLength = sizeof(RefsStdInfo);
// The 24 bytes RefsMoveFile rewrites: current, home number, home directory.
inline constexpr uint32_t kRefs3StdInfoExternalId = offsetof(RefsStdInfo, FileNumber);
inline constexpr uint32_t kRefs3StdInfoExternalIdLength = 24;

// A file entry's value is an embedded table: u32 root length at 0, u16
// offset of the root data (the RefsStdInfo) at 4. The root data must hold a
// whole RefsStdInfo; info (may be null) receives it. kOk, or 0xC0000102.
api::Result Refs3ParseFileEntryValue(const uint8_t* value, uint32_t length, RefsStdInfo* info);

// ---- the directory link ----

// The 72-byte value of a directory entry, and the first 72 bytes of the
// link data (where DirectoryHigh is the PARENT's).
struct RefsDirLink {
    uint64_t Zero0;
    uint64_t DirectoryHigh;
    uint64_t CreationTime;
    uint64_t ModificationTime;
    uint64_t ChangeTime;
    uint64_t AccessTime;
    uint64_t AllocatedSize;
    uint64_t Size;
    uint32_t Attributes;  // with 0x10000000
    uint32_t ReparseTag;
};
static_assert(sizeof(RefsDirLink) == 72);
static_assert(offsetof(RefsDirLink, DirectoryHigh) == 8);
static_assert(offsetof(RefsDirLink, CreationTime) == 16);
static_assert(offsetof(RefsDirLink, AccessTime) == 40);
static_assert(offsetof(RefsDirLink, AllocatedSize) == 48);
static_assert(offsetof(RefsDirLink, Size) == 56);
static_assert(offsetof(RefsDirLink, Attributes) == 64);
static_assert(offsetof(RefsDirLink, ReparseTag) == 68);
// False for a value shorter than 72 bytes.
bool Refs3ParseDirLink(const uint8_t* value, uint32_t length, RefsDirLink* link);

// The link data (the 0x38 attribute's data): the link, then the name's
// length, a mark, and the directory's entry key in its parent from byte 78.
#pragma pack(push, 1)
struct RefsLinkData {
    RefsDirLink Link;
    uint16_t NameUnits;
    uint16_t Zero74;
    uint8_t Mark;  // 0x58 when written by AddLink, 0 at creation
    uint8_t Zero77;
    uint16_t KeyType;   // 0x30
    uint16_t KeyFlags;  // 2 (0 from a directory's Init)
    // UTF-16 name follows at 82
};
#pragma pack(pop)
static_assert(sizeof(RefsLinkData) == 82);
static_assert(offsetof(RefsLinkData, NameUnits) == 72);
static_assert(offsetof(RefsLinkData, Mark) == 76);
static_assert(offsetof(RefsLinkData, KeyType) == 78);
static_assert(offsetof(RefsLinkData, KeyFlags) == 80);
inline constexpr uint8_t kRefs3LinkMarkAddLink = 0x58;
inline constexpr uint32_t kRefs3LinkKeyOffset = offsetof(RefsLinkData, KeyType);
inline constexpr uint32_t Refs3LinkDataLength(uint32_t units) {
    return uint32_t(sizeof(RefsLinkData)) + units * 2;
}
// Writes the head and the name (Refs3LinkDataLength(units) bytes).
void Refs3BuildLinkData(uint8_t* out, const RefsLinkData& head, const uint8_t* name,
                        uint32_t units);
// The head and the name inside link data; false when the name does not fit.
bool Refs3ParseLinkData(const uint8_t* data, uint32_t length, RefsLinkData* head,
                        const uint8_t** name);

// ---- attribute rows of a record table ----

inline constexpr uint32_t kRefs3AttrTypeLink = 0x38;
inline constexpr uint32_t kRefs3AttrTypeData = 0x80;
inline constexpr uint32_t kRefs3AttrTypeIndexRoot = 0x90;
inline constexpr uint32_t kRefs3AttrTypeNamedStream = 0xB0;
inline constexpr uint32_t kRefs3AttrTypeReparse = 0xC0;
inline constexpr uint32_t kRefs3AttrTypeLimit = 0xD0;  // loaders skip what lies below

// An unnamed attribute's key: the type and a u16 0 (6 bytes).
struct RefsUnnamedAttributeKey {
    uint8_t Bytes[6];
    CmsKey Key() const { return CmsKey{6, Bytes}; }
};
RefsUnnamedAttributeKey Refs3UnnamedAttributeKey(uint32_t type);
// The key of a named attribute: type then the UTF-16 name (4 + 2n bytes,
// into out). The "$I30" index root key is 12 bytes.
uint32_t Refs3BuildAttributeKey(uint8_t* out, uint32_t type, const uint16_t* name, uint32_t units);
inline constexpr uint32_t kRefs3IndexRootKeyLength = 12;
void Refs3IndexRootKey(uint8_t out[kRefs3IndexRootKeyLength]);
// A key's attribute type (0 for a key shorter than 4 bytes).
uint32_t Refs3AttributeType(const CmsKey& key);

// Resident values: u32 0, u32 data length, u16 data offset (12), u16 flags
// (1), the data padded to 8. The row wrapper is the 1.x back-reference row's
// (same bytes): Refs1BuildBackReferenceRow, Refs1BackReferenceRowLength.
inline constexpr uint32_t kRefs3ResidentHeader = 12;
inline constexpr uint32_t Refs3ResidentValueLength(uint32_t dataLength) {
    return uint32_t(RefsAlign8(dataLength)) + kRefs3ResidentHeader;
}
void Refs3BuildResidentValue(uint8_t* out, const void* data, uint32_t dataLength);
// The data inside a resident value; false when offset or length leave it.
bool Refs3ParseResidentValue(const uint8_t* value, uint32_t length, const uint8_t** data,
                             uint32_t* dataLength);

// The index root of a directory: 148 bytes, the same as the 1.x row
// (Refs1BuildIndexRootRow).
inline constexpr uint32_t kRefs3IndexRootLength = kRefs1IndexRootRowLength;

// The data stream's embedded extent table, zero-filled but byte 0x28 = 1
// and the u16 at 0x26 = the integrity value: 352 bytes, 376 with the newer
// stream schema.
inline constexpr uint32_t kRefs3DataStreamValueLength = 352;
inline constexpr uint32_t kRefs3DataStreamValueLengthNewer = 376;
inline constexpr uint32_t kRefs3NewerStreamSchema = 0x1A0;
void Refs3BuildDataStreamValue(uint8_t* out, uint32_t length, uint16_t integrity);

// What the loader takes from the data stream's root data.
struct RefsStreamSizes {
    uint64_t AllocatedSize;
    uint64_t Size;
    uint64_t ValidLength;
    uint64_t AllocatedBytes;
    uint16_t Kind;  // 0x100 resident; else the root's byte 6
    uint16_t Flags;
};
// The data stream's value (an embedded table: the root data at the offset
// the u16 at 4 gives). False when the root data is too short.
bool Refs3ParseStreamSizes(const uint8_t* value, uint32_t length, RefsStreamSizes* sizes);

// The reparse point's value: the u32 at 8 is the offset of the reparse
// buffer; its tag is the buffer's first u32. False when outside the value.
bool Refs3ParseReparseTag(const uint8_t* value, uint32_t length, uint32_t* tag);

// ---- the decoded directory row ----

struct RefsComposeEntry {
    uint64_t IdLow;
    uint64_t IdHigh;
    uint64_t CreationTime;
    uint64_t ModificationTime;
    uint64_t ChangeTime;
    uint64_t AccessTime;
    uint64_t AllocatedSize;
    uint64_t Size;
    uint32_t Attributes;
    uint32_t ReparseTag;
    uint16_t Zero;
    uint16_t NameBytes;
    uint16_t KeyType;
    uint16_t KeyFlags;
    const uint8_t* Name;  // into the row's key, or the copy behind the entry
};
// A directory row decoded: a directory entry from its link, a file entry
// from its standard information. keptValue is the directory's kept value
// (standard information offset 96): a file whose home directory is set and
// whose number is at least that value is a guest. fileNumber (may be null)
// receives offset 88 of a file's information. kOk or 0xC0000102.
api::Result Refs3ComposeEntry(const CmsRow& row, uint64_t directoryHigh, uint64_t keptValue,
                              RefsComposeEntry* entry, uint64_t* fileNumber);
// Bytes of the fixed part of a copied entry (the name follows).
inline constexpr uint32_t kRefs3ComposeEntryFixed = sizeof(RefsComposeEntry);
inline constexpr uint32_t kRefs3ComposeEntrySpare = 22;

// ---- special files ----

// Recognition is the 1.x rule (Refs1SpecialFile): same attributes, sizes
// and signatures.
inline constexpr uint64_t kRefs3LinkSignature = 0x14B4E4C78746E49;
inline constexpr uint32_t kRefs3DeviceDataLength = 24;
// The data of a device file: the signature, u64 minor, u64 major, from the
// device number (bits 0..7 and 20..31 make the minor, 8..19 the major).
void Refs3BuildDeviceData(uint8_t out[kRefs3DeviceDataLength], bool block, uint32_t device);
// The attributes a special file is created with: 0x4 for FIFO, socket and
// link, 0x40 for devices, and read-only when the mode has no write bit.
uint32_t Refs3SpecialFileAttributes(bool device, uint32_t mode);

}  // namespace VOZD
