// The volume facade: mounts a file system found on block devices by probing
// the types of a mask, and offers a path-based file interface and the
// control codes over whatever driver recognised the volume.
//
// Every directory reference (the current directory, an open directory, the
// directory of an open file or of a search, a path being resolved) holds one
// open count on that directory and on each ancestor up to the root; the
// mounted volume holds one more on the root.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"

namespace VOZD {

// The services a facade can be built from instead of a registry.
struct UInterface {
    api::IBaseMemoryManager* mm;
    api::IBaseStringManager* strings;
    api::ILog* log;
    api::IMessage* message;
    api::ITime* time;
};

// Seek origins of CVOZD::Seek.
enum SEEKOrig : uint32_t {
    kSeekRelative = 0,
    kSeekEnd = 1,
    kSeekAbsolute = 2,
};

// Open flags of CVOZD::Open.
inline constexpr uint32_t kOpenCreate = 0x1;
inline constexpr uint32_t kOpenTruncate = 0x2;
inline constexpr uint32_t kOpenExclusive = 0x4;

// An open file of the facade.
struct VOZDFileHandle {
    uint64_t position;
    CFile* file;
    VOZDFileHandle* next;
    VOZDFileHandle* prev;
};

// A directory search of the facade.
struct VOZDSearchHandle {
    CEntryNumerator* numerator;
    CDir* dir;
    VOZDSearchHandle* next;
    VOZDSearchHandle* prev;
};

// Not copyable; one caller at a time.
class CVOZD {
public:
    CVOZD(api::IBaseMemoryManager* mm, api::IInterface* registry);
    CVOZD(api::IBaseMemoryManager* mm, const UInterface& services);
    CVOZD(const CVOZD&) = delete;
    CVOZD& operator=(const CVOZD&) = delete;

    // Parameters for the driver of params->targetType, given before Init.
    Result PreInit(const PreInitParams* params);
    // Probes the types of the mask in ascending bit order; *typeOut names
    // the type mounted, the type that failed, or 0 when none recognised.
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t mask, uint64_t* typeOut,
                uint64_t flags, uint64_t* status);
    Result InitCommon(uint64_t mask, api::IDeviceRWBlock** devices, uint32_t count,
                      api::ITime* time, api::ILog* log, uint64_t* typeOut, uint64_t flags,
                      uint64_t* status);
    // Unmounts and releases everything; the facade may be initialised again.
    void Dtor();
    // Lends a file system mounted by another facade to this empty one; it
    // gets its own current directory. Detach (before Dtor) closes what was
    // opened here and hands the file system back unchanged.
    Result Attach(CFileSystem* fs);
    void Detach();
    void FreePasswordsList();

    static const char* GetFsLogName(uint64_t bit);

    Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* bytesPerCluster,
                         void* serial, uint32_t serialSize, uint32_t* serialLength,
                         uint8_t labelKind, void* label, uint32_t labelSize, VolumeState* state,
                         uint32_t* bytesPerSector);
    Result GetVolumeState(VolumeState* state);
    Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                         const void* label, VolumeState state);
    Result FsIoControl(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                       size_t* returned);

    // Paths and directories.
    Result ParsePath(uint8_t kind, const void* path, CDir** dir, bool wantName, void* name,
                     uint32_t nameSize, uint32_t* nameLength);
    Result OpenDir(uint8_t kind, const void* path, CDir** dir);
    // Releases one reference chain of a directory.
    Result CloseDir(CDir* dir);
    Result ChDir(uint8_t kind, const void* path);
    bool SetCurrentDir(CDir* dir);
    Result OpenDirs(CDir* from, CDir* to);
    Result GetCwd(uint8_t kind, void* buffer, uint32_t size, uint32_t* length);
    Result GetAltCwd(uint8_t kind, void* buffer, uint32_t size, uint32_t* length);
    Result GetCwd2(uint8_t kind, void* buffer, uint32_t size, uint32_t* length, bool alternate);

    // Files.
    Result Open(VOZDFileHandle** handle, uint8_t kind, const void* path, uint32_t flags);
    Result Close(VOZDFileHandle* handle);
    Result Read(size_t* done, void* buffer, size_t length, VOZDFileHandle* handle);
    Result Write(size_t* done, const void* buffer, size_t length, VOZDFileHandle* handle);
    Result Seek(VOZDFileHandle* handle, int64_t offset, SEEKOrig origin);
    Result Tell(VOZDFileHandle* handle, uint64_t* position);
    Result SetEOF(VOZDFileHandle* handle);
    // 1 at or beyond the end (or when the size cannot be read), else 0.
    int FEOF(VOZDFileHandle* handle);
    Result Flush(VOZDFileHandle* handle);
    Result FlushAll();
    Result FlushDir(CDir* dir);

    // Entries by path.
    Result Unlink(uint8_t kind, const void* path);
    Result Rename(uint8_t kind, const void* oldPath, const void* newPath);
    Result MkDir(uint8_t kind, const void* path, CDir** out);
    Result RmDir(uint8_t kind, const void* path);
    Result RmDirHlp(CDir* parent, uint8_t kind, const void* name, uint32_t length);
    Result GetAttr(uint8_t kind, const void* path, uint32_t* attributes, uint32_t* attributes2);
    Result SetAttr(uint8_t kind, const void* path, uint32_t attributes);
    Result GetTimes(uint8_t kind, const void* path, uint64_t* creation, uint64_t* access,
                    uint64_t* write);
    Result SetTimes(uint8_t kind, const void* path, const uint64_t* creation,
                    const uint64_t* access, const uint64_t* write);
    Result GetFSObjInfo(uint8_t kind, const void* path, FileInfo* info);
    Result GetFSObjInfo(CFSObject* object, FileInfo* info);

    // Searches.
    Result FindFirst(uint8_t kind, const void* path, FileInfo* info, VOZDSearchHandle** search,
                     uint32_t flags);
    Result FindNext(VOZDSearchHandle* search, FileInfo* info);
    Result FindClose(VOZDSearchHandle*& search);
    // Closes the first search on the directory: kErrSearchClosed when one
    // was closed, 0 when there was none.
    Result CloseSearches(CDir* dir);

    bool DescValid(const VOZDFileHandle* handle) const;
    bool HandleValid(const VOZDSearchHandle* search) const;

    CFileSystem* GetFileSystem() const { return m_pFs; }
    api::IBaseMemoryManager* GetMemMgr() const { return m_pMM; }
    api::IBaseStringManager* GetStringManager() const { return m_pStrMan; }
    api::ILog* GetLog() const { return m_pLog; }
    api::IMessage* GetMessage() const { return m_pMessage; }
    api::ITime* GetTimeSource() const { return m_pTime; }
    const PreInitParams& GetPreInitParams() const { return m_preInit; }

private:
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // ParsePath that also tells whether the name stands for the directory
    // itself (a path ending in a separator, ".", "..", or the root).
    Result ParsePathEx(uint8_t kind, const void* path, CDir** dir, bool wantName, void* name,
                       uint32_t nameSize, uint32_t* nameLength, bool* namesDir);
    // The information record of a parsed entry, or of the directory itself.
    Result EntryInfo(CDir* dir, uint8_t kind, const void* name, uint32_t length, bool namesDir,
                     FileInfo* info);
    // Writes the fields of `mask` to the entry a path names.
    Result SetPathInfo(uint8_t kind, const void* path, const FileInfo* info, uint32_t mask);
    Result SetEntryInfo(CDir* dir, uint8_t kind, const void* name, uint32_t length, bool namesDir,
                        const FileInfo* info, uint32_t mask);
    Result CopyName(uint8_t srcKind, const void* src, uint32_t srcLength, uint8_t kind, void* name,
                    uint32_t nameSize, uint32_t* outLength);
    void ReleaseTypeLog();
    // Adds `count` to every directory from `dir` up to the root; false when
    // the walk does not reach the root (nothing is changed then).
    bool AddChain(CDir* dir, int32_t count);
    // True when `ancestor` is `dir` or one of its parents.
    static bool IsWithin(const CDir* dir, const CDir* ancestor);
    // Takes one count off a directory met on the way of a path ("..").
    void DropOne(CDir* dir);
    void UnlinkHandle(VOZDFileHandle* handle);
    void UnlinkSearch(VOZDSearchHandle* search);
    Result CloseSearch(VOZDSearchHandle* search);
    Result ReleaseFile(CFile* file);
    Result CheckPath(uint8_t kind, const void* path) const;

    api::IBaseMemoryManager* m_pMM = nullptr;
    api::IBaseMemoryManager* m_pServicesMM = nullptr;
    api::IBaseStringManager* m_pStrMan = nullptr;
    api::ILog* m_pLog = nullptr;
    api::IMessage* m_pMessage = nullptr;
    api::ITime* m_pTime = nullptr;
    api::ILog* m_pTypeLog = nullptr;
    CFileSystem* m_pFs = nullptr;
    VOZDFileHandle* m_pFiles = nullptr;  // head
    VOZDSearchHandle* m_pSearches = nullptr;
    VOZDSearchHandle* m_pSearchesTail = nullptr;
    api::IDeviceRWBlock** m_ppDevices = nullptr;
    uint32_t m_nDevices = 0;
    PreInitParams m_preInit;
    CDir* m_pLenderDir = nullptr;  // the lender's current directory
    bool m_attached = false;
};

// The name of a type bit, null for bits without one.
const char* GetFsName(uint64_t bit);

}  // namespace VOZD
