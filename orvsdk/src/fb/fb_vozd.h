// Files, folders and listings of a volume that the engine's file-system
// library mounts from a block device, without the operating system. The
// meta storage makes them for volume paths ("voz://...", drive forms) bound
// through g_RWBlockCache; every access goes through the library's path API
// with the path inside the volume.
//
// Alternate streams are named "FILE?FILE_ALT_STREAM?:NAME:$DATA" inside the
// engine and "FILE:NAME:$DATA" where a user sees them.
#pragma once

#include <cstdint>
#include <memory>

#include "fb/fb_fsobject.h"
#include "fb/fb_info.h"
#include "fb/fb_mask.h"
#include "fb/fb_types.h"
#include "fb/fbpath.h"

namespace api {
class IDeviceRWBlock;
}
struct CVOZDFile;
struct VOZDFindHandle;
namespace VOZD {
struct FileInfo;
}

namespace FB {

// The marker of an alternate stream in an internal path.
inline constexpr const char kAltStreamMarker[] = "?FILE_ALT_STREAM?";

// The library's device-type answer: every type may be probed.
uint64_t getRWBlockType(api::IDeviceRWBlock* device);

// The one place where the library's results become file-backup results.
uint32_t VOZDErrorToFBError(uint32_t code);

// FILE_INFO attributes of the library's attribute bits, and back.
uint32_t VOZDAttributesToFb(uint32_t libraryAttributes);
uint32_t FbAttributesToVOZD(uint32_t fbAttributes);

// Largest security descriptor and stream-information buffer taken from the
// library; longer answers are refused as damaged.
inline constexpr uint32_t kVozdSecurityBufferSize = 1032;
inline constexpr uint32_t kVozdStreamInfoSize = 1072;
inline constexpr uint32_t kVozdStreamInfoMax = 1u << 20;

// The internal stream paths of `fullPath` named by the library's stream
// information (`length` bytes): named data streams only. kFbCorrupted, with
// `*out` empty, for entries that reach past the answer or do not go forward.
uint32_t ParseStreamInfo(const uint8_t* buffer, uint64_t length, const String& fullPath,
                         StringList* out);

class CVOZFSObject : public CFBBaseObject, public IErrorInfo {
public:
    // Keeps a reference to the storage and the device (not owned, may be
    // null); counts one library use.
    CVOZFSObject(IStorage* storage, api::IDeviceRWBlock* device, const String& volumePart);
    ~CVOZFSObject() override;

    // The library's process-wide use count: live objects, live listings and
    // Initialize calls. The first use starts the library, the last ends it.
    static int32_t ms_VOZDInitCount;
    // True when the library was started already or starts now; the use stays
    // counted either way, for UnInitialize to drop.
    static bool Initialize();
    static void UnInitialize();
    static void AddLibraryUse();
    static void DropLibraryUse();

    // IErrorInfo
    void SetErrDescription(const String& text) override { m_error.SetErrDescription(text); }
    uint32_t SetErrCode(uint32_t code) override { return m_error.SetErrCode(code); }
    String GetErrDescription() override { return m_error.GetErrDescription(); }
    uint32_t GetErrCode() override { return m_error.GetErrCode(); }

    // Asks the library whether `path` (inside this object's volume) exists.
    bool PathExists(const String& path) const;
    void ClearFileInfo();
    api::IDeviceRWBlock* GetDevice() const { return m_device; }
    // The path inside the volume as the library gets it.
    const String& GetLibraryPath() const { return m_path; }
    const FB_PATH_INFO& GetPathRecord() const { return m_pathInfo; }

protected:
    uint32_t CommonSetPath(const String& path);
    // From a parsed record; with `unslashify` a trailing separator goes.
    uint32_t internalSetPath(const FB_PATH_INFO& record, bool unslashify);
    String CommonGetPath() const { return m_volumePart + m_path; }
    String CommonGetPublicPath() const;
    bool CommonExists() const;
    uint32_t CommonGetInfo(FILE_INFO* info);
    uint32_t CommonSetInfo(const FILE_INFO* info);
    uint32_t CommonGetVolumeInfo(VOLUME_INFO* info);
    uint32_t CommonSetMasks(CComplexMask* include, CComplexMask* exclude, const String& path);
    bool CommonTestMask(const String& path) const;
    uint32_t CommonEmbedFileInfo(const FILE_INFO* info, const String& path);
    // Records a failed information read ("Path: ..." of message 2741).
    uint32_t RecordInfoFailure(uint32_t code);
    bool CacheValid() const { return m_info.size == kFileInfoStamp; }
    // The enumeration of this object's path: the storage's logical one when
    // it keeps one, else a listing of the volume.
    uint32_t CommonNewEnum(const String& listedPath, uint32_t flags, IFileSystemEnum** out);

    CErrInfoImpl m_error;
    CSmartPtr<IStorage> m_storage;
    api::IDeviceRWBlock* m_device = nullptr;
    String m_volumePart;
    String m_path;
    FB_PATH_INFO m_pathInfo;
    FILE_INFO m_info;
    uint32_t m_flags = 0;
    // The origin flags the records carry; kept from SetInfo.
    uint32_t m_originFlags = 0;
    CSmartPtr<CComplexMask> m_include;
    CSmartPtr<CComplexMask> m_exclude;
};

class CVOZFile : public CVOZFSObject, public IFile {
public:
    CVOZFile(IStorage* storage, api::IDeviceRWBlock* device, const String& volumePart);
    ~CVOZFile() override;

    FB_BEGIN_INTERFACE_MAP(CVOZFile)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IFile)
    FB_INTERFACE_ENTRY(IFile)
    FB_INTERFACE_ENTRY(IErrorInfo)
    FB_END_INTERFACE_MAP()

    uint32_t SetPath(const String& path, IPropertyBag* bag) override;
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
    String GetPublicPath() override;
    uint32_t EmbedFileInfo(const FILE_INFO* info) override {
        return CommonEmbedFileInfo(info, GetPath());
    }
    uint32_t GetACL(String* text) override;
    uint32_t SetACL(const String& text) override;
    uint32_t SetNtACL(const uint8_t* data, uint32_t length) override;
    uint32_t GetNtACL(const uint8_t** data, uint32_t* length) override;

    uint32_t Create(uint32_t share, uint32_t flags) override;
    uint32_t Open(ACCESS_MODE mode, uint32_t share) override;
    uint32_t Close() override;
    uint32_t Read(void* buffer, uint32_t* length, uint64_t position) override;
    uint32_t LogicalRead(void* buffer, uint32_t length, uint32_t* count) override;
    uint32_t Write(const void* buffer, uint32_t* length, uint64_t position) override;
    uint32_t GetPosition(uint64_t* position) override;
    uint32_t SetPosition(uint64_t position) override;
    uint32_t GetSize(uint64_t* size) override;
    uint32_t GetMaxSize(uint64_t* size) override;
    uint32_t Flush() override;
    uint32_t Delete() override;

    bool isOpened() const { return m_handle != nullptr; }
    bool IsStream() const { return m_isStream; }
    // The internal paths of the file's alternate streams (after Open mode 3).
    const StringList& GetStreamList() const { return m_streams; }

private:
    // Closes a held handle, dropping what belongs to the open file.
    void CloseHandle();
    // The descriptor and the stream list of an open file (mode 3).
    uint32_t LoadSecurityDescriptor();
    uint32_t LoadStreamList();
    uint32_t BuildStreamRequest();
    // Sets the compression attribute through the file system's control code.
    uint32_t ApplyCompression();

    bool m_isStream = false;
    String m_fullPath;
    String m_publicStreamPath;
    String m_acl;
    uint64_t m_aclLength = 0;
    std::unique_ptr<uint8_t[]> m_descriptor;
    uint32_t m_descriptorLength = 0;
    StringList m_streams;
    std::unique_ptr<uint8_t[]> m_streamRequest;
    uint32_t m_streamRequestSize = 0;
    CVOZDFile* m_handle = nullptr;
    std::unique_ptr<uint8_t[]> m_streamInfo;
    uint32_t m_streamInfoSize = 0;
    uint64_t m_streamInfoLength = 0;
    uint64_t m_streamWalk = 0;
    uint32_t m_created = 0;
};

class CVOZDir : public CVOZFSObject, public IDirectory {
public:
    CVOZDir(IStorage* storage, api::IDeviceRWBlock* device, const String& volumePart);

    FB_BEGIN_INTERFACE_MAP(CVOZDir)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IDirectory)
    FB_INTERFACE_ENTRY(IDirectory)
    FB_INTERFACE_ENTRY(IErrorInfo)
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
    String GetPublicPath() override;
    uint32_t EmbedFileInfo(const FILE_INFO* info) override {
        return CommonEmbedFileInfo(info, GetPath());
    }
    uint32_t GetACL(String* text) override;
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }

    uint32_t MakeDir(const String& name) override;
    uint32_t Delete(const String& name) override;

    // Makes the folder `fullPath` (volume part included) and every missing
    // folder above it.
    uint32_t RecursiveCreateDir(const String& fullPath);
};

class CVOZDEnumImpl : public CFBBaseObject, public IFileSystemEnum {
public:
    // `directory` is the folder's path inside the volume; counts one
    // library use.
    CVOZDEnumImpl(IStorage* storage, api::IDeviceRWBlock* device, const String& directory,
                  CComplexMask* include, CComplexMask* exclude, const String& volumePart,
                  uint32_t flags);
    ~CVOZDEnumImpl() override;

    FB_BEGIN_INTERFACE_MAP(CVOZDEnumImpl)
    FB_INTERFACE_ENTRY(IFileSystemEnum)
    FB_END_INTERFACE_MAP()

    uint32_t Reset() override;
    // kFbNoMoreElements at the end; a folder that does not exist kFbNotFound.
    uint32_t GetNext(IFileSystemObject** out) override;
    uint32_t Exclude(const String&) override { return api::kFbNotSupported; }

    String GetPath() const { return m_volumePart + m_directory; }
    void CloseFind();

private:
    uint32_t GetNextFile(IFileSystemObject** out);

    CSmartPtr<IStorage> m_storage;
    api::IDeviceRWBlock* m_device = nullptr;
    String m_directory;
    String m_volumePart;
    VOZDFindHandle* m_search = nullptr;
    uint32_t m_flags = 0;
    CSmartPtr<CComplexMask> m_include;
    CSmartPtr<CComplexMask> m_exclude;
};

// A CVOZDir (the path names a folder) or CVOZFile over `device`, with the
// whole path set; its IFileSystemObject in `*out` with one reference.
uint32_t CreateVOZFSObject(IStorage* storage, api::IDeviceRWBlock* device, const String& path,
                           IPropertyBag* bag, IFileSystemObject** out);

}  // namespace FB
