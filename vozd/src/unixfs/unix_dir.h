// Directories and search cursors of the Unix-like drivers. CUnixDir does
// everything a directory does above the on-disk format: opening children
// into the open-object tree, creating objects and links through the
// driver's Create, path walks with symbolic links, unlinking with its
// checks. The driver supplies the entry format (FindDirEntry, FindNext,
// UnlinkInternal, Create, Rename) and its cursor class.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/unixfs/unix_fs.h"
#include "vozd/src/unixfs/unix_inode.h"

namespace VOZD {

// Symbolic links followed in one chain before the walk gives up.
inline constexpr uint32_t kMaxSymLinkChain = 6;

class CUnixEnumerator : public CEntryNumerator {
public:
    void Destroy() override;
    // A directory changed since the cursor was made restarts the search.
    void SetPosition(uint64_t position) override;

    virtual Result Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode, uint8_t maskKind,
                        const void* mask, uint32_t maskLength);
    virtual uint32_t GetNameHash(const char* name, uint32_t length) const = 0;
    virtual Result SetNewEntry(uint64_t id, const char* name, uint32_t length, uint8_t type) = 0;
    virtual Result ReadWriteCurBlock(bool write);

    // A null mask matches every name; the hash is left as it is.
    Result SetMask(const char* mask, uint32_t length);
    Result ReadWriteDirBlock(void* buffer, uint64_t index, bool write);
    api::IBaseLog* GetLog() const { return m_pSuper != nullptr ? m_pSuper->GetLog() : nullptr; }

    bool MatchAll() const { return m_matchAll != 0; }
    const char* Mask() const { return m_pMask; }
    uint8_t MaskLength() const { return m_maskLength; }
    bool Restart() const { return m_restart != 0; }
    CUnixInode* DirInode() const { return m_pInode; }

protected:
    explicit CUnixEnumerator(api::IBaseMemoryManager* mm) : CEntryNumerator(mm) {}
    ~CUnixEnumerator() override;

    Result LogError(Result code, int line) const;

    api::IBaseStringManager* m_pStrMan = nullptr;
    CUnixSuperBlock* m_pSuper = nullptr;
    char* m_pMask = nullptr;
    uint32_t m_maskCapacity = 0;
    uint8_t m_maskLength = 0;
    uint32_t m_maskHash = 0;
    uint8_t m_matchAll = 1;
    uint64_t m_driverValue = 0;
    uint64_t m_options = 0;
    CUnixInode* m_pInode = nullptr;  // not counted: the directory holds it
    uint8_t m_blockChanged = 0;
    uint8_t m_restart = 1;
    uint8_t* m_pBlock = nullptr;
    uint32_t m_blockSize = 0;
    uint64_t m_curBlock = 0;
    uint32_t m_driverValue32 = 0;
};

class CUnixDir : public CDir {
public:
    explicit CUnixDir(CUnixFileSystem* fs);

    // CDir.
    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override;
    Result Flush(bool close) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;
    Result Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                FileInfo* info) override;
    Result CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                       uint32_t mask) override;
    Result GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                      bool followLink) override;
    Result CreateSymLink(uint8_t kind, const void* name, uint32_t length, const void* target,
                         uint32_t targetLength, uint64_t* id) override;
    Result ReadSymLink(uint8_t kind, const void* name, uint32_t length, void* buffer, uint32_t size,
                       uint32_t* outLength) override;
    Result CheckSymLink(uint8_t kind, const void* name, uint32_t length) override;
    Result Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) override;
    Result Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) override;
    Result StartFind(CEntryNumerator** out, uint32_t options) override;
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override;
    Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) override;
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) override;
    uint64_t GetSize() override;

    // The driver's directory format.
    virtual Result Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t kind,
                        const void* name, uint32_t length);
    // kErrNotFound at the end.
    virtual Result FindNext(CEntryNumerator* numerator, FileInfo* info, CUnixInode** inode) = 0;
    // kErrNotFound when the name does not exist; an inode out holds a
    // reference.
    virtual Result FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                                CUnixInode** inode) = 0;
    virtual Result CreateFsObject(const FileInfo& info, CUnixDir** out) const = 0;
    virtual Result InitEnumerator(uint64_t options, CUnixEnumerator** out,
                                  CUnixInode* inode) const = 0;
    // A plain file object over the main data.
    virtual Result CreateFsObject(const FileInfo& info, CUnixFile** out) const;
    virtual void DestroyInternal();
    // Removes the entry; the driver's.
    virtual Result UnlinkInternal(CUnixInode* inode, CFSObject* open, FileInfo info) const;

    // Walks a UTF-8 path; the directories it opens hang under *firstOpened.
    Result OpenPath(const char* path, FileInfo* info, CUnixDir** firstOpened, CUnixDir** lastDir);
    // Resolves the chain of symbolic links the record describes.
    Result FollowLink(FileInfo* info);
    // 0 when the directory of `inode` holds nothing but "." and "..".
    Result CheckForEmpty(CUnixInode* inode);
    // Closes every open child.
    void CloseAll();

    static bool IsDot(const FileInfo& info);
    static bool IsDotDot(const FileInfo& info);

    CUnixInode* GetInode() const { return m_pInode; }
    CUnixFileSystem* GetVolume() const { return m_pVolume; }
    CUnixEnumerator* OwnCursor() const { return m_pCursor; }

protected:
    ~CUnixDir() override;

    Result LogError(Result code, int line) const;
    bool ReadOnly() const { return m_pVolume->IsReadOnly(GetObjectID()); }
    uint16_t NewMode(uint16_t type) const {
        return uint16_t((type | 0x1FF) ^ (m_pVolume->GetUmask() & 0x1FF));
    }
    Result OpenEx(const FileInfo& info, bool directory, CUnixInode* inode, CFSObject** out);

    CUnixFileSystem* m_pVolume;
    CUnixInode* m_pInode = nullptr;
    CUnixEnumerator* m_pCursor = nullptr;
};

}  // namespace VOZD
