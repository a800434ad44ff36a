// The object model every file-system driver presents: the mounted volume,
// its open files and directories and directory searches. A volume keeps its
// open objects in a tree under the root: each open object is in its parent's
// list of open files or of open subdirectories. Objects live in the memory
// of their volume's manager and are released by Destroy, never deleted by a
// caller; Flush(true) writes an object and destroys it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/fs_records.h"

namespace VOZD {

using api::Result;

class CDir;
class CFile;
class CFileSystem;

// Base of objects that carry the manager they were allocated from: new with
// a manager takes zero-filled memory from it, delete returns the memory to
// that same manager whichever base the pointer has.
class UMemBased {
public:
    static void* operator new(size_t size, api::IBaseMemoryManager* mm) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, api::IBaseMemoryManager*) noexcept;

    api::IBaseMemoryManager* GetMemMgr() const { return m_pMM; }

protected:
    explicit UMemBased(api::IBaseMemoryManager* mm) : m_pMM(mm) {}
    ~UMemBased() = default;

    api::IBaseMemoryManager* m_pMM;
};

// Node of the intrusive lists of open objects; a head has no owner.
struct FsListNode {
    FsListNode* next;
    FsListNode* prev;
    class CFSObject* owner;

    void InitSelf() {
        next = this;
        prev = this;
    }
    bool Empty() const { return next == this; }
    // Unlinks the node and links it to itself.
    void Unlink();
    void InsertHead(FsListNode* head);
};

class CFSObject : public UMemBased {
public:
    enum FSObjectType : uint8_t {
        kUninitialised = 0,
        kDirectory = 1,
        kFileObject = 2,
    };

    virtual void Destroy() = 0;
    // The default fills only the name fields.
    virtual Result GetObjectInfo(FileInfo* info);
    virtual Result SetObjectInfo(const FileInfo* info, uint32_t mask) = 0;
    virtual uint64_t GetObjectID() const = 0;
    // Index 0 with a parent: the parent's id; otherwise all ones.
    virtual uint64_t GetParentID(uint32_t index) const;
    // Index 0: the primary name; otherwise null.
    virtual const void* GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const;
    virtual Result Flush(bool close) = 0;
    virtual Result ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count);
    virtual Result ReadStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                              void* buffer, uint32_t size, uint32_t* done);
    virtual Result WriteStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                               const void* buffer, uint32_t size, uint32_t* done);
    virtual Result RemoveStream(uint8_t kind, const void* name, uint32_t nameLength);
    virtual Result ListEa(void* buffer, uint32_t size, uint32_t* length);
    virtual Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                         uint32_t* length);
    virtual Result SetEa(const char* name, uint32_t nameLength, const void* value,
                         uint32_t valueLength, uint32_t flags);
    virtual Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length);

    // Sets kind and parent and stores copies of the names; an unusable
    // alternate name is dropped without failing.
    Result Init(CDir* parent, uint8_t kind, const void* name, FSObjectType type, uint32_t length,
                uint8_t altKind, const void* altName, uint32_t altLength);
    Result SetName(uint8_t kind, const void* name, uint32_t length);
    Result SetAltName(uint8_t kind, const void* name, uint32_t length);
    const void* GetName(uint8_t* kind, bool alternate, uint32_t* length) const;
    // The UTF-8 path from the root; a directory's ends with "/". Returns the
    // length in bytes, the length needed when the buffer is too small.
    uint64_t GetFullName(api::IBaseStringManager* sm, char* buffer, uint64_t size) const;
    // 0 when equal (case matters), kErrFailed when different.
    Result CompareName(api::IBaseStringManager* sm, uint8_t kind, const void* name,
                       uint32_t length) const;

    CDir* GetParent() const { return m_pParent; }
    FSObjectType GetType() const { return m_type; }
    bool IsDir() const { return m_type == kDirectory; }
    bool IsFile() const { return m_type == kFileObject; }
    int32_t GetOpenCount() const { return m_nOpen; }
    void SetOpenCount(int32_t count) { m_nOpen = count; }
    int32_t AddOpen() { return ++m_nOpen; }
    int32_t ReleaseOpen() { return --m_nOpen; }
    uint8_t GetNameKind() const { return m_nameKind; }
    uint32_t GetNameLength() const { return m_nameLength; }
    // Takes the object out of its parent's list and forgets the parent.
    void Detach();

protected:
    explicit CFSObject(api::IBaseMemoryManager* mm);
    virtual ~CFSObject();

    friend class CDir;

    CDir* m_pParent = nullptr;
    FsListNode m_link;
    int32_t m_nOpen = 0;
    void* m_pName = nullptr;
    void* m_pAltName = nullptr;
    uint16_t m_nameLength = 0;
    uint16_t m_altNameLength = 0;
    FSObjectType m_type = kUninitialised;
    uint8_t m_nameKind = 0;
    uint8_t m_altNameKind = 0;
};

// A directory search in progress.
class CEntryNumerator : public UMemBased {
public:
    virtual void Destroy() = 0;
    virtual uint64_t GetPosition() const { return m_position; }
    virtual void SetPosition(uint64_t position) { m_position = position; }
    virtual void Reset() { m_position = 0; }

protected:
    explicit CEntryNumerator(api::IBaseMemoryManager* mm) : UMemBased(mm) {}
    virtual ~CEntryNumerator() = default;

    uint64_t m_position = 0;
};

class CDir : public CFSObject {
public:
    using CFSObject::ReadSymLink;

    virtual Result Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                        FileInfo* info);
    // mode is a Unix mode; a link-type mode with data makes a symbolic link,
    // without data a hard link to the object *inout already holds.
    virtual Result Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode,
                          uint32_t value1, uint32_t value2, const void* data, uint32_t dataLength,
                          CFSObject** inout);
    virtual Result CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out);
    virtual Result OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out);
    virtual Result CloseDir(CDir* dir);
    virtual Result CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out);
    virtual Result OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out);
    virtual Result CloseFile(CFile* file);
    virtual Result SetFileInfo(uint8_t kind, const void* name, uint32_t length,
                               const FileInfo* info, uint32_t mask);
    virtual Result GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                              bool followLink);
    virtual Result CreateSymLink(uint8_t kind, const void* name, uint32_t length,
                                 const void* target, uint32_t targetLength, uint64_t* id);
    virtual Result ReadSymLink(uint8_t kind, const void* name, uint32_t length, void* buffer,
                               uint32_t size, uint32_t* outLength);
    virtual Result CheckSymLink(uint8_t kind, const void* name, uint32_t length);
    virtual Result Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) = 0;
    virtual Result Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length);
    virtual Result StartFind(CEntryNumerator** out, uint32_t options) = 0;
    // kErrNotFound when there is no further entry.
    virtual Result FindNext(CEntryNumerator* numerator, FileInfo* info) = 0;
    // kErrNotFound when the name does not exist.
    virtual Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) = 0;
    // The new name has the kind of the old one.
    virtual Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                          CDir* newDir, const void* newName, uint32_t newLength) = 0;
    virtual Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files);
    virtual uint64_t GetSize();

    // The object's Flush(true); kErrInvalid for null.
    Result Close(CFSObject* object);
    // which < 0: open files, then open subdirectories; 0: open files only;
    // > 0: open subdirectories only.
    CFSObject* LookupOpenObject(api::IBaseStringManager* sm, uint8_t kind, const void* name,
                                uint32_t length, int which) const;
    using EnumCallback = bool (*)(CFSObject* object, void* context);
    // Calls back for every open subdirectory (or file) of this subtree;
    // returns the number of calls, stops when the callback answers true.
    uint32_t EnumOpenedDirs(EnumCallback callback, void* context, bool* stop) const;
    uint32_t EnumOpenedFiles(EnumCallback callback, void* context, bool* stop) const;
    // Moves an open object under this directory.
    void Relink(CFSObject* object);
    // Detaches every open child.
    void Dtor();
    // Puts a newly opened child at the head of the right list.
    void LinkChild(CFSObject* object);

    // First open file / subdirectory, and the next one after `object` in
    // the same list; null at the end.
    CFSObject* FirstOpenFile() const { return FirstOf(m_files); }
    CFSObject* FirstOpenDir() const { return FirstOf(m_dirs); }
    CFSObject* NextOpen(const CFSObject* object) const;
    bool HasOpenChildren() const { return !m_files.Empty() || !m_dirs.Empty(); }

protected:
    explicit CDir(api::IBaseMemoryManager* mm);
    ~CDir() override;

private:
    CFSObject* FirstOf(const FsListNode& head) const {
        return head.next == &head ? nullptr : head.next->owner;
    }

    FsListNode m_files;
    FsListNode m_dirs;
};

class CFile : public CFSObject {
public:
    virtual Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) = 0;
    virtual Result SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) = 0;
    virtual Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) = 0;
    virtual Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) = 0;
    // flags bit 0: allocate.
    virtual Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map);
    // GetMap with flags 1, whatever flags were given.
    virtual Result Allocate(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map);

protected:
    explicit CFile(api::IBaseMemoryManager* mm) : CFSObject(mm) {}
    ~CFile() override = default;
};

// Flush(false) over an open subtree; the first error wins, every flush runs.
Result FlushDirTree(CDir* dir);
// Closes every open object below `dir`, tracing each as left open.
void CloseAll_hlp(CDir* dir, api::IBaseLog* log);

class CFileSystem : public UMemBased {
public:
    virtual void Destroy() = 0;
    // 0 when mounted, kErrNotRecognised when the volume is not of this type.
    virtual Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                        uint64_t* status) = 0;
    virtual Result ReInit(uint64_t flags, uint64_t* status);
    virtual Result Flush(bool unused);
    // Every pointer may be null; the label size is in units.
    virtual Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                 uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                 uint32_t* serialLength, uint8_t labelKind, void* label,
                                 uint32_t labelSize, VolumeState* state,
                                 uint32_t* bytesPerSector) = 0;
    // A null serial or label is left alone; kVolumeUnchanged keeps the state.
    virtual Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                 const void* label, VolumeState state) = 0;
    virtual Result IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                             size_t outLength, size_t* returned) = 0;
    virtual Result PreInit(const PreInitParams* params);
    virtual Result OpenByID(uint64_t id, CFSObject** out, bool followLink);
    virtual const char* GetFsName() const = 0;
    virtual Result GetParent(CFSObject* object, CDir** parent);

    // Closes the whole open tree, the root last.
    void CloseAll();
    // The full path in the scratch buffer, "" when there is none.
    const char* GetFullNameA(const CFSObject* object);
    // A 16-bit name as UTF-8, in `buffer` (1024 bytes) or the scratch buffer.
    const char* U2A(const uint16_t* name, uint32_t length, char* buffer);
    // The content of an Interix symbolic-link file for a UTF-8 target of
    // `n` bytes with its terminator; the caller frees it with the manager.
    Result CreateIntxLink(const char* target, uint32_t n, void** content, uint32_t* length);
    // True when `object` is the root or in the tree of open objects. Only
    // addresses are compared: an object named in outside input is never
    // touched before it is found here.
    bool IsOpenObject(const void* object) const;

    CDir* GetRoot() const { return m_pRoot; }
    void SetRoot(CDir* root) { m_pRoot = root; }
    CDir* GetCurrentDir() const { return m_pCurDir; }
    void SetCurrentDir(CDir* dir) { m_pCurDir = dir; }
    api::IBaseStringManager* GetStringManager() const { return m_pStrMan; }
    api::ITime* GetTimeSource() const { return m_pTime; }
    api::IBaseLog* GetLog() const { return m_pLog; }
    api::IDeviceRWBlock* GetDevice() const { return m_pDevice; }
    api::IDeviceRWBlock** GetDevices() const { return m_ppDevices; }
    uint32_t GetDeviceCount() const { return m_nDevices; }
    uint64_t GetMountFlags() const { return m_mountFlags; }

protected:
    CFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                api::IBaseLog* log);
    // Runs CloseAll. A driver whose Flush must run at unmount calls
    // CloseAll in its own destructor.
    virtual ~CFileSystem();

    // Stores the devices and flags given to Init.
    void SetDevices(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags);
    char* ScratchBuffer();

    char* m_pNameBuf = nullptr;  // 1024 bytes, on first use
    CDir* m_pRoot = nullptr;
    CDir* m_pCurDir = nullptr;
    api::IBaseStringManager* m_pStrMan;
    api::ITime* m_pTime;
    api::IBaseLog* m_pLog;
    api::IDeviceRWBlock* m_pDevice = nullptr;
    api::IDeviceRWBlock** m_ppDevices = nullptr;
    uint32_t m_nDevices = 0;
    uint64_t m_mountFlags = 0;
};

// A name as UTF-8: 16-bit kinds through the volume's scratch buffer, byte
// kinds as they are when terminated at `length` (or length < 0).
const char* GetNameA(CFileSystem* fs, uint8_t kind, const void* name, int64_t length);

// The factory form every driver offers.
using FsFactory = CFileSystem* (*)(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   api::ITime* time, api::IBaseLog* log);

}  // namespace VOZD
