// The ReFS 3.x directory object and its enumerator.
//
// A directory object is the framework's view of one directory record: it
// looks names up in the directory's table, opens and creates the files and
// subdirectories under it (their rows, tables and file-id rows), renames,
// unlinks (the record removes the object at its last close) and enumerates
// with bookmarks a later enumerator can resume at. Every operation runs in
// the volume's own transaction context with one more attempt after a full
// log; the enumerator carries two contexts of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_dir_bookmarks.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

class CFileReFsRecord;
class CFileRefs;

// Position an enumerator reports once it has run out of entries.
inline constexpr uint64_t kRefs3EnumEnd = 0x7FFFFFF8;
// Options of StartFind: leave out hidden entries.
inline constexpr uint32_t kRefs3FindSkipHidden = 0x4;
// Volume option: a rename that only changes letter case keeps the new
// spelling (lookups ignore case either way).
inline constexpr uint32_t kRefs3OptionKeepCase = 0x4;
// Flags of OpenByID: only objects that are open already.
inline constexpr uint32_t kRefs3OpenOnlyOpen = 0x2;
// Names are 1 to 255 UTF-16 units.
inline constexpr uint32_t kRefs3MaxNameUnits = 255;
// The orphan directory under the root, and the mode it is made with.
inline constexpr char16_t kRefs3OrphanName[] = u"$Orphan";
inline constexpr uint32_t kRefs3OrphanNameUnits = 7;
inline constexpr uint16_t kRefs3OrphanMode = 040777;
// Walks over the tree stop at this depth (deeper is damage).
inline constexpr uint32_t kRefs3MaxTreeDepth = 256;
// Bookmarks of stopped enumerations a directory keeps; past this many
// unused ones the oldest go.
inline constexpr uint32_t kRefs3KeptBookmarks = 64;

// What DoEnumerate fills while it walks (the metadata survey reads the
// pages it touches, the check the counts).
struct Refs3EnumerateContext {
    FileInfo Info{};
    MapInfo Map{};
    uint64_t Directories = 0;  // visited below the start
    uint64_t Files = 0;
};

class CDirRefs final : public CDir {
public:
    // A new object without a record (Init binds it), null without memory.
    static CDirRefs* New(CFileSystemRefs* volume);

    // Binds the object to a record (one reference taken). A record without
    // its directory table gets it opened (existing) or created, with the
    // index root and link attribute of a new directory (no entry row in a
    // parent: that path makes the root and system directories). Without a
    // parent the object heads its own walk. kErrInvalid for a second Init;
    // kNtNotFound (not logged) when an existing directory has no table.
    Result Init(CmsTrCtx* ctx, CFileReFsRecord* record, CDirRefs* parent, const uint16_t* name,
                uint32_t units, bool existing, bool integrity);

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
    // value1, value2 are not used; data is the link target (UTF-8 bytes) of
    // a symbolic link or the u32 device number of a device.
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
    // options: kRefs3FindSkipHidden.
    Result StartFind(CEntryNumerator** out, uint32_t options) override;
    // kErrNotFound when no entry is left.
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override;
    Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) override;
    uint64_t GetSize() override;

    // ---- the directory's own steps ----

    // Looks a UTF-16 name up (case ignored): the entry's identifier and,
    // with `record`, its record with one reference. kErrNameTooLong outside
    // 1..255 units, kErrNotFound when there is no such entry, kNtFileCorrupt
    // for a malformed row.
    // stored (room for 255 units, may be null) receives the name as the
    // entry spells it: tables are keyed by that spelling.
    Result ReadDirEntryW(CmsTrCtx* ctx, const uint16_t* name, uint32_t units,
                         CFileReFsRecord** record, SmsBigIdentifier* id = nullptr,
                         uint16_t* stored = nullptr);
    // The same for a name of any framework kind.
    Result ReadDirEntry(CmsTrCtx* ctx, uint8_t kind, const void* name, uint32_t length,
                        CFileReFsRecord** record);
    // A new directory or file object on a record, bound (existing) and
    // linked at the head of this directory's open children.
    Result OpenDirEx(CmsTrCtx* ctx, CFileReFsRecord* record, const uint16_t* name, uint32_t units,
                     CDirRefs** out);
    Result OpenFileEx(CmsTrCtx* ctx, CFileReFsRecord* record, const uint16_t* name, uint32_t units,
                      CFileRefs** out);
    // A new file's table under its entry key {0x30, 1, name} and its
    // file-id row for id.Low; this directory's next file number is written
    // to disk. Also makes the volume's system files. The table carries one
    // reference for the caller.
    Result EditFileBegin(CmsTrCtx* ctx, const SmsBigIdentifier& id, const uint16_t* name,
                         uint32_t units, CmsBPlusTable** table);
    // The volume's record for an identifier, prepared for a new object when
    // the volume just made it (kind as CFileReFsRecord::Create takes it).
    // One reference for the caller.
    Result CreateFcb(const SmsBigIdentifier& id, uint32_t kind, const uint16_t* name,
                     uint32_t units, CFileReFsRecord** out);
    // Writes the name of a moved object into this directory: for a
    // directory its link attribute and entry row; for both the record's
    // name key.
    Result AddLink(CmsTrCtx* ctx, CFileReFsRecord* record, const uint16_t* name, uint32_t units);
    // Walks the whole tree below this directory, iteratively, with a depth
    // limit and a visited set: every directory opened and enumerated, every
    // file's information and map read. Running out of entries is 0.
    Result DoEnumerate(Refs3EnumerateContext* context);

    CFileSystemRefs* Volume() const { return m_volume; }
    CFileReFsRecord* Record() const { return m_record; }
    // Unbinds the record without dropping its reference (the record's own
    // teardown, which holds that reference, calls this).
    void ForgetRecord() { m_record = nullptr; }
    // The directory table of the record, null without one.
    CmsBPlusTable* Table() const;
    // True when this directory is the one of `ancestor` or lies below it
    // (by the parent records; a chain that loops counts as inside).
    bool IsWithin(const CFileReFsRecord* ancestor) const;

    // Bookmarks (used by the enumerator).
    RefsBookmark* FindBookmark(uint64_t position) const;
    RefsBookmark* NewBookmark();
    // One reference less; at zero a finished walk's bookmark goes, a
    // stopped one stays for a resume (the oldest unused past the bound go).
    void DropBookmark(RefsBookmark* bookmark, bool walkEnded);
    uint32_t BookmarkCount() const;

private:
    explicit CDirRefs(CFileSystemRefs* volume);
    ~CDirRefs() override;
    friend class CReFsEntryNumerator;

    CFileSystemRefs* m_volume;
    CFileReFsRecord* m_record = nullptr;
    RefsBookmark m_bookmarks;  // list head
};

class CReFsEntryNumerator final : public CEntryNumerator {
public:
    // A new enumerator over a directory with a record; null without memory.
    static CReFsEntryNumerator* New(CDirRefs* dir, uint32_t options);

    void Destroy() override;
    // Goes on from a bookmark an earlier enumerator of this directory left;
    // an unknown position changes nothing.
    void SetPosition(uint64_t position) override;
    // Sets the reset mark only: the walk is not rewound.
    void Reset() override;

    // The next entry the walk hands out (kErrNotFound at the end).
    Result Next(FileInfo* info);

    CDirRefs* Directory() const { return m_dir; }
    bool ResetMark() const { return m_reset; }
    bool EndReached() const { return m_end; }

private:
    CReFsEntryNumerator(CDirRefs* dir, uint32_t options);
    ~CReFsEntryNumerator() override;
    Result Prepare();

    CDirRefs* m_dir;
    RefsBookmark* m_bookmark = nullptr;
    bool m_skipHidden;
    bool m_reset = true;
    bool m_end = false;
    uint32_t m_counter = 0;
    CmsTrCtx* m_walkContext = nullptr;
    CmsTrCtx* m_lookupContext = nullptr;
    CmsMatchAllCursor* m_cursor = nullptr;
};

}  // namespace VOZD
