// The directory object and its enumerator.
//
// A directory object is the framework's view of one directory record: it
// looks names up in the record's directory table, opens and creates the
// files and subdirectories under it, renames, unlinks (the record removes
// the object at its last close) and enumerates with positions that a later
// enumerator can resume at. Every name read from disk passes the record
// code's name rule before a caller sees it; a name that fails is damage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs_dir_bookmarks.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

class CUnicodeString;

// Position number an enumerator reports once it has run out of entries.
inline constexpr uint64_t kRefs1EnumEnd = 0x7FFFFFF8;
// Options of StartFind: leave out hidden entries.
inline constexpr uint32_t kRefs1FindSkipHidden = 0x4;
// Bit of the volume's mount flags: names compare exactly (a rename that
// only changes letter case is carried out).
inline constexpr uint64_t kRefs1ExactNames = 0x4;
// Mode bits that make an object writable; without them it is read-only.
inline constexpr uint16_t kRefs1ModeWriteBits = 0x92;
// The orphan directory's name under the root.
inline constexpr char16_t kRefs1OrphanName[] = u"$Orphan";
inline constexpr uint32_t kRefs1OrphanNameUnits = 7;
// Walks over the tree stop at this depth (a deeper tree is damage: no
// volume this driver writes gets there with 255-unit names and 32 KiB
// paths).
inline constexpr uint32_t kRefs1MaxTreeDepth = 256;

// Positions of enumerations that stopped early, kept per directory for a
// later resume; past this many unused ones the oldest go.
inline constexpr uint32_t kRefs1KeptPositions = 64;

// What DoEnumerate fills while it walks (the metadata survey reads the
// pages it touches, the check the counts).
struct Refs1EnumerateContext {
    api::IMessage* Sink = nullptr;
    FileInfo Info{};
    MapInfo Map{};
    uint64_t Directories = 0;  // visited below the start
    uint64_t Files = 0;
};

// One resumable position of a directory's enumeration: the last row handed
// out, where a later enumerator with that position number goes on.
// What a lookup found: the entry's id and kind and its name as stored
// (the lookup ignores case; tables are keyed by the stored name).
struct Refs1DirEntry {
    SmsBigIdentifier1 Id{};
    uint16_t Kind = 0;
    uint32_t Units = 0;
    uint16_t Name[255] = {};
};

// The state of creating one file or directory between its id and its
// record: the id, and for a file the table made under its name row.
struct RefsFileEdit1 {
    bool IsDirectory = false;
    SmsBigIdentifier1 Id{};
    CmsBPlusTable1* FileTable = nullptr;  // one reference, a new file's
};

class CDirRefs1 final : public CDir {
public:
    // A new object without a record (Init binds it), null without memory.
    static CDirRefs1* New(CFileSystemRefs1* volume);

    // Binds the object to a record (one reference taken). A record without
    // a directory table gets it opened (existing) or created with the
    // fixed rows of a new directory. Without a parent the object is the
    // root of its walk (the root directory, or a system directory the
    // volume opens). kErrInvalid for a second Init.
    Result Init(CmsTrCtx1* ctx, CFileReFsRecord1* record, CDirRefs1* parent, const uint16_t* name,
                uint32_t units, bool existing);

    // ---- framework operations ----
    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override;
    uint64_t GetParentID(uint32_t index) const override;
    const void* GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const override;
    // With close the object destroys itself afterwards, whatever the result.
    Result Flush(bool close) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;
    using CDir::ReadSymLink;

    Result Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                FileInfo* info) override;
    // value1, value2 are not used; data is the link target (UTF-8 bytes)
    // of a symbolic link or the u32 device number of a device.
    Result Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t value1,
                  uint32_t value2, const void* data, uint32_t dataLength,
                  CFSObject** inout) override;
    Result CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                       uint32_t mask) override;
    Result GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                      bool followLink) override;
    Result Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) override;
    Result Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) override;
    // options: kRefs1FindSkipHidden.
    Result StartFind(CEntryNumerator** out, uint32_t options) override;
    // kErrNotFound when no entry is left.
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override;
    Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) override;
    uint64_t GetSize() override;

    // ---- the directory's own steps ----

    // Looks a UTF-16 name up: the entry's id, and (record not null) its
    // record with one reference. kErrNameTooLong outside 1..255 units,
    // kErrNotFound when there is no such entry or its row is malformed.
    Result ReadDirEntryW(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units,
                         CFileReFsRecord1** record, Refs1DirEntry* entry = nullptr);
    // The same for a name of any framework kind.
    Result ReadDirEntry(CmsTrCtx1* ctx, uint8_t kind, const void* name, uint32_t length,
                        CFileReFsRecord1** record);
    // A new directory or file object on a record, bound and linked into
    // this directory's list of open children.
    Result OpenDirEx(CmsTrCtx1* ctx, CFileReFsRecord1* record, const uint16_t* name, uint32_t units,
                     bool existing, CDirRefs1** out);
    Result OpenFileEx(CmsTrCtx1* ctx, CFileReFsRecord1* record, const uint16_t* name,
                      uint32_t units, bool existing, CFileRefs1** out);
    // The id of a new entry; for a file with create also its table, its
    // file-id row and the advanced next file number. The caller frees the
    // edit with FreeEdit.
    Result EditFileBegin(CmsTrCtx1* ctx, const SmsBigIdentifier1* id, bool isDirectory, bool create,
                         const uint16_t* name, uint32_t units, RefsFileEdit1** out);
    void FreeEdit(RefsFileEdit1* edit);
    // The volume's record for a new id, prepared for a new object when the
    // volume just made it. One reference for the caller.
    Result CreateFcb(const SmsBigIdentifier1& id, uint32_t mode, const uint16_t* name,
                     uint32_t units, CFileReFsRecord1** out);
    // Gives a record a name in this directory: for a directory its
    // back-reference and link rows; for both the record's name key.
    Result AddLink(CmsTrCtx1* ctx, CFileReFsRecord1* record, const uint16_t* name, uint32_t units);
    // Walks the whole tree below this directory, iteratively, with a depth
    // limit and a visited set: every directory opened and enumerated, every
    // file's information and map read. Running out of entries is 0.
    Result DoEnumerate(Refs1EnumerateContext* context);

    CFileSystemRefs1* Volume() const { return m_volume; }
    CFileReFsRecord1* Record() const { return m_record; }
    // The directory table of the record, null without one.
    CmsBPlusTable1* Table() const;
    // True when this directory is `other` or lies below it (by the parent
    // records).
    bool IsWithin(const CFileReFsRecord1* other) const;

    // Position nodes (used by the enumerator).
    RefsBookmark* FindPosition(uint64_t position) const;
    RefsBookmark* NewPosition();
    void DropPosition(RefsBookmark* node, bool walkEnded);
    uint32_t PositionCount() const;

private:
    explicit CDirRefs1(CFileSystemRefs1* volume);
    ~CDirRefs1() override;

    // The name in UTF-16 (16-bit kinds referred to, others converted).
    Result ConvertName(uint8_t kind, const void* name, uint32_t length, CUnicodeString* out) const;
    Result CreateOnce(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units, bool isDirectory,
                      uint32_t attributes, const uint8_t* content, uint32_t contentLength,
                      CFSObject** out);
    // Clears the way for a new name in this directory: an existing live
    // entry is kErrExists (unless it is `self`, a change of letter case), a
    // deleted open file goes to the orphan directory, a deleted directory is
    // removed now.
    Result ClearDeletedEntry(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units,
                             CFileReFsRecord1* self);
    Result RenameOnce(CmsTrCtx1* ctx, CFSObject* object, CFileReFsRecord1* record,
                      CDirRefs1* target, const uint16_t* oldName, uint32_t oldUnits,
                      const uint16_t* newName, uint32_t newUnits);
    // Opens a name in the caller's context; fresh (may be null) tells
    // whether the object was made here (else it was open already).
    // The file-id row of a file's first directory points at `there`.
    Result PointOriginAt(CmsTrCtx1* ctx, const SmsBigIdentifier1& id,
                         const SmsBigIdentifier1& there);
    Result OpenInContext(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units, CFSObject** out,
                         bool* fresh);
    // Open of a name that must be of one kind (the other is kErrNotFound).
    Result OpenKind(uint8_t kind, const void* name, uint32_t length, bool wantDir, CFSObject** out);
    // Open in the volume's context, committed; fresh as above.
    Result OpenEntry(const uint16_t* name, uint32_t units, CFSObject** out, bool* fresh);
    // Names compare as the volume says (exactly, or through its up-case).
    bool SameName(const uint16_t* a, uint32_t aUnits, const uint16_t* b, uint32_t bUnits) const;
    // Sets this directory's write and change time to now.
    void TouchDirectory();
    // The context the volume lends for one operation's steps.
    CmsTrCtx1* Context() const;
    void ReleaseAllPositions();

    CFileSystemRefs1* m_volume;
    CFileReFsRecord1* m_record = nullptr;
    RefsBookmark m_positions;  // list head
};

class CReFsEntryNumerator1 final : public CEntryNumerator {
public:
    // A new enumerator over a directory with a record; null without memory.
    static CReFsEntryNumerator1* New(CDirRefs1* dir, uint32_t options);

    void Destroy() override;
    // Goes on from a position an earlier enumerator handed out; a position
    // the directory no longer knows changes nothing.
    void SetPosition(uint64_t position) override;
    // Sets the fresh flag only: the walk is not rewound.
    void Reset() override;

    // The next entry the walk hands out (kErrNotFound at the end).
    Result Next(FileInfo* info);

    CDirRefs1* Directory() const { return m_dir; }
    bool Fresh() const { return m_fresh; }
    bool EndReached() const { return m_end; }

private:
    CReFsEntryNumerator1(CDirRefs1* dir, uint32_t options);
    ~CReFsEntryNumerator1() override;
    Result Prepare();
    // Fills the information of the row the cursor stands on; false when the
    // entry is to be skipped.
    Result FillEntry(const CmsRow& row, FileInfo* info, bool* take);

    CDirRefs1* m_dir;
    RefsBookmark* m_node = nullptr;
    bool m_skipHidden;
    bool m_fresh = true;
    bool m_end = false;
    uint32_t m_nextPosition = 0;
    CmsTrCtx1* m_walkContext = nullptr;
    CmsTrCtx1* m_openContext = nullptr;
    CmsMatchAllCursor1* m_cursor = nullptr;
};

}  // namespace VOZD
