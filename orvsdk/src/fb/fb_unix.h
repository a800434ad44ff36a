// Files, folders and listings of the trees the operating system mounts,
// through POSIX calls. The storages make them for paths that begin with "/".
//
// An object made with a confining root (CreateUnixFSObject) reaches its path
// from that folder one component at a time without following any link, and
// refuses "." and ".." components: restores write only below their target.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>

#include "archive/local_file.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_info.h"
#include "fb/fb_mask.h"
#include "fb/fb_types.h"

namespace FB {

// POSIX seconds and record times (100 ns units since 1601), nanoseconds dropped.
constexpr uint64_t UnixTimeToFileTime(uint64_t seconds) {
    return seconds * 10000000ULL + kDateUnixEpoch;
}
constexpr uint64_t FileTimeToUnixTime(uint64_t t) {
    return t / 10000000ULL - 11644473600ULL;
}

// Called before every change a POSIX object makes to a tree (a write, a
// folder made, a file or folder removed, times set). Tools count changes
// with it to cut a run after the k-th one. Null: nothing is called.
using UnixChangeHook = void (*)();
void SetUnixChangeHook(UnixChangeHook hook);

// The file class of the POSIX objects: the engine's UTF-8 file, keeping the
// name of the open file.
class CBaseFile : public CUtf8IOFile {
public:
    // Disposition of OpenCreateFile beyond the base's open (1) and
    // create-or-truncate (2): a new file only (EEXIST when it exists).
    static constexpr uint32_t kCreateNewOnly = 3;

    CBaseFile() = default;
    ~CBaseFile() override;

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t share) override;
    // Opens `relative` (components separated by "/") below the folder `root`
    // without following links; with `makeParents` the root and missing
    // folders on the way are made 0755. errno-style results; ELOOP for a link on the way.
    uint32_t OpenBelowRoot(const char* root, const char* relative, uint32_t mode, uint32_t access,
                           bool makeParents);
    // Makes the confining folder `root` (and the folders above it) when it
    // is missing; ENOTDIR when something else is in its place.
    uint32_t MakeRoot(const char* root);
    uint32_t WriteFile(const void* buffer, uint32_t n) override;
    uint32_t DeleteFile(const char* path) override;
    uint32_t MakeDir(const char* path) override;
    uint32_t DeleteDir(const char* path) override;
    uint64_t GetMaxFileSize() override { return ~uint64_t{0}; }
    uint64_t GetMediaSize() override { return 0; }
    char PathSeparator() override { return '/'; }

    bool IsOpen() const { return m_fd >= 0; }
    // Null before the first successful open.
    const char* GetName() const { return m_name; }

private:
    char* m_name = nullptr;
};

// Empties the folder `path` (not the folder itself). Links are removed as
// entries, never followed; a link given as `path` is left alone.
uint32_t RecursiveDeleteDir(const String& path);

class CUnixFSObject : public CFBBaseObject {
public:
    explicit CUnixFSObject(IStorage* storage);
    ~CUnixFSObject() override;

    // Confines every access to below `root` (an absolute folder path);
    // set before SetPath.
    void SetConfiningRoot(const String& root);
    const String& GetConfiningRoot() const { return m_root; }

    static bool PathExists(const String& path);
    uint64_t GetMediaSize() { return 0; }
    uint32_t DeleteFile(const String& path);
    CBaseFile* GetFile() { return &m_file; }

protected:
    uint32_t CommonSetPath(const String& path, bool unslashify);
    uint32_t internalSetPath(const String& volumePart, const String& pathInVolume, uint32_t kind,
                             bool unslashify);
    uint32_t CommonGetInfo(FILE_INFO* info, const String& publicPath);
    uint32_t CommonSetInfo(const FILE_INFO* info);
    uint32_t CommonGetVolumeInfo(VOLUME_INFO* info);
    uint32_t CommonSetMasks(CComplexMask* include, CComplexMask* exclude, const String& path);
    bool CommonTestMask(const String& path);
    bool CommonExists();
    void InvalidateCache() { m_info.size = 0; }
    // The path relative to the confining root; false when it is not below it
    // or holds an empty, "." or ".." component.
    bool RelativeToRoot(String* relative) const;
    // lstat below the confining root, stat otherwise.
    int StatPath(struct stat* st) const;
    virtual void ClosePathFile() {}

    String m_path;
    // One reference held.
    IStorage* m_storage = nullptr;
    String m_volumePart;
    String m_pathInVolume;
    uint32_t m_pathKind = 0;
    bool m_isRoot = false;
    bool m_isDirectory = false;
    FILE_INFO m_info;
    uint32_t m_flags = 0;
    CSmartPtr<CComplexMask> m_include;
    CSmartPtr<CComplexMask> m_exclude;
    CBaseFile m_file;
    String m_root;
};

class CUnixFile : public CUnixFSObject, public IFile {
public:
    explicit CUnixFile(IStorage* storage);
    ~CUnixFile() override;

    FB_BEGIN_INTERFACE_MAP(CUnixFile)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IFile)
    FB_INTERFACE_ENTRY(IFile)
    FB_END_INTERFACE_MAP()

    uint32_t SetPath(const String& path, IPropertyBag* bag) override;
    String GetPath() override { return m_path; }
    bool Exists() override { return CommonExists(); }
    uint32_t GetInfo(FILE_INFO* info) override;
    uint32_t SetInfo(const FILE_INFO* info, bool apply) override;
    uint32_t GetVolumeInfo(VOLUME_INFO* info) override { return CommonGetVolumeInfo(info); }
    uint32_t NewEnum(uint32_t flags, IFileSystemEnum** out) override;
    uint32_t SetMasks(CComplexMask* include, CComplexMask* exclude) override {
        return CommonSetMasks(include, exclude, GetPath());
    }
    bool TestMask() override { return CommonTestMask(GetPath()); }
    uint32_t GetFlags() override { return m_flags; }
    String GetPublicPath() override { return m_path; }
    uint32_t EmbedFileInfo(const FILE_INFO*) override { return 0; }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }

    uint32_t Create(uint32_t share, uint32_t flags) override;
    uint32_t Open(ACCESS_MODE mode, uint32_t share) override;
    uint32_t Close() override;
    uint32_t Read(void* buffer, uint32_t* length, uint64_t position) override;
    uint32_t LogicalRead(void*, uint32_t, uint32_t*) override { return api::kFbNotImplemented; }
    uint32_t Write(const void* buffer, uint32_t* length, uint64_t position) override;
    uint32_t GetPosition(uint64_t* position) override;
    uint32_t SetPosition(uint64_t position) override;
    uint32_t GetSize(uint64_t* size) override;
    uint32_t GetMaxSize(uint64_t* size) override;
    uint32_t Flush() override;
    uint32_t Delete() override;

    bool isOpened() const { return m_file.IsOpen(); }

protected:
    void ClosePathFile() override;

private:
    uint32_t OpenPath(uint32_t mode, uint32_t access, bool makeParents);
};

class CUnixDir : public CUnixFSObject, public IDirectory {
public:
    explicit CUnixDir(IStorage* storage);

    FB_BEGIN_INTERFACE_MAP(CUnixDir)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IDirectory)
    FB_INTERFACE_ENTRY(IDirectory)
    FB_END_INTERFACE_MAP()

    uint32_t SetPath(const String& path, IPropertyBag* bag) override;
    // With a trailing "/".
    String GetPath() override;
    bool Exists() override { return CommonExists(); }
    uint32_t GetInfo(FILE_INFO* info) override;
    uint32_t SetInfo(const FILE_INFO* info, bool apply) override;
    uint32_t GetVolumeInfo(VOLUME_INFO* info) override { return CommonGetVolumeInfo(info); }
    uint32_t NewEnum(uint32_t flags, IFileSystemEnum** out) override;
    uint32_t SetMasks(CComplexMask* include, CComplexMask* exclude) override {
        return CommonSetMasks(include, exclude, GetPath());
    }
    bool TestMask() override { return CommonTestMask(GetPath()); }
    uint32_t GetFlags() override { return m_flags; }
    String GetPublicPath() override { return GetPath(); }
    uint32_t EmbedFileInfo(const FILE_INFO*) override { return 0; }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }

    uint32_t MakeDir(const String& name) override;
    uint32_t Delete(const String& name) override;
};

class CUnixEnumImpl : public CFBBaseObject, public IFileSystemEnum {
public:
    // `listing` false: made by a file, it yields nothing.
    CUnixEnumImpl(IStorage* storage, const String& path, CComplexMask* include,
                  CComplexMask* exclude, uint32_t flags, bool listing,
                  const String& confiningRoot = String());
    ~CUnixEnumImpl() override;

    FB_BEGIN_INTERFACE_MAP(CUnixEnumImpl)
    FB_INTERFACE_ENTRY(IFileSystemEnum)
    FB_END_INTERFACE_MAP()

    uint32_t Reset() override;
    // An unreadable folder gives kFbAccessDenied (kFbNotFound when missing).
    uint32_t GetNext(IFileSystemObject** out) override;
    uint32_t Exclude(const String&) override { return api::kFbNotSupported; }
    void CloseFind();

private:
    uint32_t OpenListing();

    IStorage* m_storage = nullptr;
    String m_path;
    uint32_t m_flags;
    bool m_listing;
    CSmartPtr<CComplexMask> m_include;
    CSmartPtr<CComplexMask> m_exclude;
    String m_root;
    DIR* m_dir = nullptr;
};

// A CUnixDir (path ending with "/") or CUnixFile for a POSIX path, its
// IFileSystemObject in `*out` with one reference. With a non-empty
// `confiningRoot` the object reaches nothing outside that folder: a path
// not below it, or with "." or ".." components, gives kFbBadPath.
uint32_t CreateUnixFSObject(IStorage* storage, const String& path, const String& confiningRoot,
                            IFileSystemObject** out);

// Decimal text of a number into `buffer` (at least 21 bytes); the radix is
// not used.
char* _ui64toa(uint64_t value, char* buffer, int radix);
char* _ultoa(uint32_t value, char* buffer, int radix);

}  // namespace FB
