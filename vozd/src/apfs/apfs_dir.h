// APFS directories: the directory records of a volume's file-system tree,
// the search cursor over them, the directory object with its create,
// unlink and rename, hard links as sibling records, and the pseudo
// directory "Vozd_Volumes" that shows the other volumes of the container
// in the root of the first one.
//
// On volumes whose names hash folded (case- or normalisation-insensitive),
// two names are the same name when their folded forms are equal, so a
// lookup compares those forms and a create refuses a name that folds to an
// existing one. Every length read from a record is checked against the
// record before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/apfs/apfs_keys.h"
#include "vozd/src/unixfs/unix_dir.h"

namespace VOZD::apfs {

class CApfsInode;
class CApfsSuperBlock;
class CApfsTree;
class CApfsTreeEnum;
class CApfsVolumeSb;

// Directory-record value: file id, date added (nanoseconds since 1970),
// flags (file type in the low 4 bits), then optional extended fields.
inline constexpr size_t kDrecValueFileId = 0;
inline constexpr size_t kDrecValueDateAdded = 8;
inline constexpr size_t kDrecValueFlags = 16;
inline constexpr uint16_t kDrecValueLength = 18;
inline constexpr uint16_t kDrecTypeMask = 0x000F;
// Extended field of a hard link's directory record: its sibling id.
inline constexpr uint8_t kDrecFieldSiblingId = 1;

// Directory-record file types.
inline constexpr uint8_t kDtFifo = 1;
inline constexpr uint8_t kDtChar = 2;
inline constexpr uint8_t kDtDir = 4;
inline constexpr uint8_t kDtBlock = 6;
inline constexpr uint8_t kDtRegular = 8;
inline constexpr uint8_t kDtSymLink = 10;
inline constexpr uint8_t kDtSocket = 12;

// Sibling link (type 5, keyed by the inode and the sibling id): parent id,
// name length (with NUL), name. Sibling map (type 12, keyed by the sibling
// id): the inode's id.
inline constexpr size_t kSiblingValueParent = 0;
inline constexpr size_t kSiblingValueNameLength = 8;
inline constexpr size_t kSiblingValueName = 10;
inline constexpr uint16_t kSiblingKeyLength = 16;
inline constexpr uint16_t kSiblingMapValueLength = 8;

// Search options.
inline constexpr uint64_t kFindNamesOnly = 8;
inline constexpr uint64_t kFindShowVolumesDir = 0x10000000;

// The pseudo directory's name.
inline constexpr char kVolumesDirName[] = "Vozd_Volumes";
inline constexpr uint32_t kVolumesDirNameLength = 12;
inline constexpr uint32_t kVolumesDirAttributes = 0x400001D;

// Object ids above 56 bits would name another volume.
inline constexpr uint64_t kMaxObjectId = 0x00FFFFFFFFFFFFFFull;

// One directory record as a node stores it; the name points into the key
// and has `nameLength` bytes before its NUL.
struct DirRecord {
    uint64_t parentId = 0;
    uint32_t hash = 0;
    const char* name = nullptr;
    uint16_t nameLength = 0;
    uint64_t fileId = 0;
    uint64_t dateAdded = 0;
    uint16_t flags = 0;
    // The sibling id of a hard link's record, 0 without one.
    uint64_t siblingId = 0;

    uint8_t Type() const { return uint8_t(flags & kDrecTypeMask); }
};

// kErrInconsistent unless the key and value form a directory record whose
// name length, NUL, file id and extended fields all lie inside it.
Result ParseDirRecord(const uint8_t* key, uint16_t keyLength, const uint8_t* value,
                      uint16_t valueLength, DirRecord* out);

// One sibling link; the name points into the value.
struct SiblingLink {
    uint64_t inodeId = 0;
    uint64_t siblingId = 0;
    uint64_t parentId = 0;
    const char* name = nullptr;
    uint16_t nameLength = 0;  // without the NUL
};

Result ParseSiblingLink(const uint8_t* key, uint16_t keyLength, const uint8_t* value,
                        uint16_t valueLength, SiblingLink* out);
// The inode a sibling map record names.
Result ParseSiblingMap(const uint8_t* key, uint16_t keyLength, const uint8_t* value,
                       uint16_t valueLength, uint64_t* siblingId, uint64_t* inodeId);

// Framework attribute bits of a directory-record file type.
uint32_t AttributesOfType(uint8_t type);

// The entry of "Vozd_Volumes", its times now.
void FillVolumesDirEntry(api::ITime* time, FileInfo* info);

// Nanoseconds since 1970 of the time source's now, 0 before 1970.
uint64_t NowNanoseconds(api::ITime* time);

// The search cursor of an APFS directory: a lookup of one name, or a
// listing through a tree enumerator of its own that follows the tree
// through changes made elsewhere while the listing lasts. The position is
// the count of entries produced; a listing never returns a record at or
// before the last one it returned.
class CApfsEntryNumerator : public CUnixEnumerator {
public:
    explicit CApfsEntryNumerator(api::IBaseMemoryManager* mm) : CUnixEnumerator(mm) {}

    // CEntryNumerator. -1 ends the listing; another position than the
    // current one walks again from the first entry.
    void SetPosition(uint64_t position) override;
    void Reset() override { SetPosition(0); }

    // CUnixEnumerator.
    Result Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode, uint8_t maskKind,
                const void* mask, uint32_t maskLength) override;
    uint32_t GetNameHash(const char* name, uint32_t length) const override;
    Result SetNewEntry(uint64_t id, const char* name, uint32_t length, uint8_t type) override;
    // A hard link's record carries its sibling id (0 for none).
    Result AddEntry(uint64_t id, const char* name, uint32_t length, uint8_t type,
                    uint64_t siblingId);

    // The next entry: kErrExists found (info filled from the record),
    // kErrNotFound no more.
    virtual Result FindEntry(FileInfo* info);

    // The pseudo entry for "Vozd_Volumes".
    void EmulateVolumesDirEntry(FileInfo* info) const;
    // Ends the listing's own tree enumerator.
    void CloseTreeCopy();

    uint64_t Options() const { return m_options; }
    bool Folded() const { return m_fold; }
    uint32_t VolumeIndex() const { return m_volumeIndex; }
    uint64_t DirObjectId() const { return m_dirOid; }
    // The key of the record the last lookup found (for its removal).
    bool FoundKey(const char* name, uint16_t length, CApfsKey* key) const;
    // The sibling id in the record the last lookup found, 0 for none.
    uint64_t FoundSibling() const { return m_haveFound ? m_foundSibling : 0; }
    void ForgetFound() { m_haveFound = false; }
    // A listing that has ended answers kErrNotFound until repositioned.
    bool Finished() const { return m_finished; }
    void Finish();
    CApfsVolumeSb* Volume() const { return m_pVol; }
    CApfsSuperBlock* Container() const;

protected:
    ~CApfsEntryNumerator() override;

    Result LogError(Result code, int line) const;
    Result LogError(Result code, int line, const char* text) const;
    // Fills the entry of a record (kErrExists).
    Result FillEntry(const DirRecord& record, FileInfo* info);
    Result FindListed(FileInfo* info);
    Result FindNamed(FileInfo* info);
    // Whether this cursor shows "Vozd_Volumes" first.
    bool PseudoApplies() const;
    Result StartWalk();

    CUnixFileSystem* m_pFs = nullptr;
    CApfsVolumeSb* m_pVol = nullptr;
    CApfsTree* m_pTree = nullptr;
    CApfsTreeEnum* m_pWalk = nullptr;
    uint32_t m_volumeIndex = 0;
    uint64_t m_dirOid = 0;
    bool m_fold = true;
    bool m_usable = false;
    // A listing: entries walked in this walk, and where it resumes.
    uint64_t m_walked = 0;
    uint64_t m_resume = 0;
    bool m_walkStarted = false;
    bool m_finished = false;
    CApfsKey m_lastKey;
    bool m_haveLast = false;
    // A lookup: done once.
    bool m_looked = false;
    CApfsKey m_foundKey;
    uint64_t m_foundSibling = 0;
    bool m_haveFound = false;
};

// The listing of "Vozd_Volumes": one entry per mounted volume after the
// first.
class CApfsVolumeNumerator final : public CApfsEntryNumerator {
public:
    explicit CApfsVolumeNumerator(api::IBaseMemoryManager* mm) : CApfsEntryNumerator(mm) {}

    Result Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode, uint8_t maskKind,
                const void* mask, uint32_t maskLength) override;
    Result SetNewEntry(uint64_t id, const char* name, uint32_t length, uint8_t type) override;
    Result FindEntry(FileInfo* info) override;
    void SetPosition(uint64_t position) override;

protected:
    ~CApfsVolumeNumerator() override = default;

private:
    // The volume's name and its length, null for none.
    const char* VolumeName(uint32_t index, uint32_t* length) const;
};

class CApfsDir : public CUnixDir {
public:
    explicit CApfsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}

    using CUnixDir::CreateFsObject;
    using CUnixDir::FindNext;

    // CDir.
    uint64_t GetObjectID() const override;
    Result Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t uid,
                  uint32_t gid, const void* data, uint32_t dataLength, CFSObject** inout) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    // Children of the directory as its record counts them (all as
    // sub-directories).
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) override;

    // CUnixDir.
    Result FindNext(CEntryNumerator* numerator, FileInfo* info, CUnixInode** inode) override;
    Result FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                        CUnixInode** inode) override;
    Result CreateFsObject(const FileInfo& info, CUnixDir** out) const override;
    Result InitEnumerator(uint64_t options, CUnixEnumerator** out,
                          CUnixInode* inode) const override;
    Result UnlinkInternal(CUnixInode* inode, CFSObject* open, FileInfo info) const override;

    bool IsReadOnly() const { return ReadOnly(); }
    CApfsInode* Inode() const;
    CApfsSuperBlock* Container() const;

protected:
    ~CApfsDir() override = default;

    Result LogError(Result code, int line) const;
    Result LogError(Result code, int line, const char* text) const;
    // The options every cursor of this directory carries.
    uint64_t BaseOptions() const;
    CApfsEntryNumerator* Cursor() const { return static_cast<CApfsEntryNumerator*>(m_pCursor); }
    // Looks `name` up with this directory's cursor; the cursor then holds
    // the name as UTF-8.
    Result Lookup(uint8_t kind, const void* name, uint32_t length, FileInfo* info);
    Result AddHardLink(CApfsInode* target, const char* name, uint16_t length,
                       uint64_t* siblingId) const;
    // Removes the sibling link of `siblingId`, or without one the link of
    // that parent and name; the inode's own name moves to another link when
    // it was this one.
    Result RemoveSiblingLink(CApfsInode* inode, uint64_t parentOid, const char* name,
                             uint16_t length, uint64_t siblingId) const;
    // Adds the sibling id to the record of an existing name.
    Result SetEntrySibling(uint64_t parentOid, const char* name, uint16_t length,
                           uint64_t siblingId) const;
    Result RenameSiblingLink(CApfsInode* inode, const char* oldName, uint16_t oldLength,
                             uint64_t siblingId, uint64_t newParent, const char* newName,
                             uint16_t newLength) const;
    // Whether `dirOid` is `ancestorOid` or lies below it.
    Result IsBelow(uint64_t dirOid, uint64_t ancestorOid, bool* below) const;
};

// "Vozd_Volumes": always read-only; its entries are the volumes' roots.
class CApfsVolumeDir final : public CApfsDir {
public:
    explicit CApfsVolumeDir(CUnixFileSystem* fs) : CApfsDir(fs) {}

    // CFSObject and CDir.
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override;
    uint64_t GetParentID(uint32_t index) const override;
    Result Flush(bool close) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    Result Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t uid,
                  uint32_t gid, const void* data, uint32_t dataLength, CFSObject** inout) override;
    Result CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) override;
    Result Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) override;

    // CUnixDir.
    Result Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t kind, const void* name,
                uint32_t length) override;
    Result InitEnumerator(uint64_t options, CUnixEnumerator** out,
                          CUnixInode* inode) const override;

protected:
    ~CApfsVolumeDir() override = default;
};

}  // namespace VOZD::apfs
