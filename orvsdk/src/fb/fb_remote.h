// File-system objects behind "ftp://" and "sftp://" paths, and the root
// folder "*/" of a storage.
//
// This engine opens no network connection: the FTP and SFTP objects parse
// and keep their path and answer every operation that would need the host
// with a failure code. Nothing is ever sent anywhere. Credentials in a path
// stay inside the object; GetPublicPath and the error texts never carry them.
#pragma once

#include <cstdint>

#include "fb/fb_fsobject.h"
#include "fb/fb_info.h"
#include "fb/fb_mask.h"
#include "fb/fb_types.h"
#include "fb/fbpath.h"

namespace FB {

class IPropertyBag;
class IStorage;

// Every SFTP failure is an unexpected situation to the caller.
uint32_t SFTPErrorToFBError(uint32_t code);

// The host a remote object's path names.
enum class RemoteScheme { kFtp, kSftp };

// What the FTP and SFTP objects share: the storage, the error record, the
// path, the masks, the flags and the cached information.
class CRemoteFSObjectBase : public CFBBaseObject, public IErrorInfo {
public:
    CRemoteFSObjectBase(IStorage* storage, RemoteScheme scheme);
    ~CRemoteFSObjectBase() override;

    void SetErrDescription(const String& text) override { m_error.SetErrDescription(text); }
    uint32_t SetErrCode(uint32_t code) override { return m_error.SetErrCode(code); }
    String GetErrDescription() override { return m_error.GetErrDescription(); }
    uint32_t GetErrCode() override { return m_error.GetErrCode(); }

protected:
    // Clears the cached information and the connection (there is none).
    void DropState();
    // A failure recorded in the error record with the public path; returns it.
    uint32_t Fail(uint32_t code);
    // An operation that would need the host, recorded: kFbUnexpected.
    uint32_t FailOnHost();
    // Parses and keeps a path of the object's scheme.
    uint32_t SetRemotePath(const String& path);
    uint32_t CommonGetInfo(FILE_INFO* info);
    uint32_t CommonSetMasks(CComplexMask* include, CComplexMask* exclude);
    bool CommonTestMask();
    uint32_t CommonEmbedFileInfo(const FILE_INFO* info);
    String CommonPublicPath() const;

    CSmartPtr<IStorage> m_storage;
    CErrInfoImpl m_error;
    // The whole path as given (it may carry credentials: never logged).
    String m_path;
    FB_PATH_INFO m_pathInfo;
    CSmartPtr<CComplexMask> m_include;
    CSmartPtr<CComplexMask> m_exclude;
    uint32_t m_flags = 0;
    FILE_INFO m_info;

private:
    // An "ftp://" path: kFbBadPath for another kind (the previous path
    // stays), kFbInvalidArg when its parts do not parse, and
    // kFbInvalidPointer otherwise: no connection can be opened.
    uint32_t SetFtpPath(const String& path);
    // An "sftp://" path: kFbBadPath for another kind, and kFbInvalidPointer
    // otherwise: no connection can be opened. The bag's SFTP parts (ids
    // 60-64) are not read: nothing would use them.
    uint32_t SetSFtpPath(const String& path);

    RemoteScheme m_scheme;
};

// A remote file: every operation on its data fails, none reaches a host.
class CRemoteFile : public CRemoteFSObjectBase, public IFile {
public:
    CRemoteFile(IStorage* storage, RemoteScheme scheme);
    ~CRemoteFile() override;

    FB_BEGIN_INTERFACE_MAP(CRemoteFile)
    FB_INTERFACE_ENTRY(IErrorInfo)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IFile)
    FB_INTERFACE_ENTRY(IFile)
    FB_END_INTERFACE_MAP()

    uint32_t SetPath(const String& path, IPropertyBag* bag) override;
    String GetPath() override { return m_path; }
    bool Exists() override { return false; }
    uint32_t GetInfo(FILE_INFO* info) override { return CommonGetInfo(info); }
    uint32_t SetInfo(const FILE_INFO* info, bool apply) override;
    uint32_t GetVolumeInfo(VOLUME_INFO* info) override;
    uint32_t NewEnum(uint32_t flags, IFileSystemEnum** out) override;
    uint32_t SetMasks(CComplexMask* include, CComplexMask* exclude) override {
        return CommonSetMasks(include, exclude);
    }
    bool TestMask() override { return CommonTestMask(); }
    uint32_t GetFlags() override { return m_flags; }
    String GetPublicPath() override { return CommonPublicPath(); }
    uint32_t EmbedFileInfo(const FILE_INFO* info) override { return CommonEmbedFileInfo(info); }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }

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
};

// A remote folder: it lists nothing and makes or deletes nothing.
class CRemoteDir : public CRemoteFSObjectBase, public IDirectory {
public:
    CRemoteDir(IStorage* storage, RemoteScheme scheme);
    ~CRemoteDir() override;

    FB_BEGIN_INTERFACE_MAP(CRemoteDir)
    FB_INTERFACE_ENTRY(IErrorInfo)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IDirectory)
    FB_INTERFACE_ENTRY(IDirectory)
    FB_END_INTERFACE_MAP()

    uint32_t SetPath(const String& path, IPropertyBag* bag) override;
    String GetPath() override { return m_path; }
    bool Exists() override { return false; }
    // Takes the caller's record as the cached information.
    uint32_t GetInfo(FILE_INFO* info) override;
    uint32_t SetInfo(const FILE_INFO* info, bool apply) override;
    uint32_t GetVolumeInfo(VOLUME_INFO* info) override;
    uint32_t NewEnum(uint32_t flags, IFileSystemEnum** out) override;
    uint32_t SetMasks(CComplexMask* include, CComplexMask* exclude) override {
        return CommonSetMasks(include, exclude);
    }
    bool TestMask() override { return CommonTestMask(); }
    uint32_t GetFlags() override { return m_flags; }
    String GetPublicPath() override { return CommonPublicPath(); }
    uint32_t EmbedFileInfo(const FILE_INFO* info) override { return CommonEmbedFileInfo(info); }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }

    uint32_t MakeDir(const String& name) override;
    uint32_t Delete(const String& name) override;
};

class CFtpFile : public CRemoteFile {
public:
    explicit CFtpFile(IStorage* storage) : CRemoteFile(storage, RemoteScheme::kFtp) {}
};

class CFtpDir : public CRemoteDir {
public:
    explicit CFtpDir(IStorage* storage) : CRemoteDir(storage, RemoteScheme::kFtp) {}
};

class CSFtpFile : public CRemoteFile {
public:
    explicit CSFtpFile(IStorage* storage) : CRemoteFile(storage, RemoteScheme::kSftp) {}
};

class CSFtpDir : public CRemoteDir {
public:
    explicit CSFtpDir(IStorage* storage) : CRemoteDir(storage, RemoteScheme::kSftp) {}
};

// The folder "*/" of a storage: it lists what the storage lists at its root.
class CRootDir : public CFBBaseObject, public IDirectory {
public:
    explicit CRootDir(IStorage* storage);
    ~CRootDir() override;

    FB_BEGIN_INTERFACE_MAP(CRootDir)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IDirectory)
    FB_INTERFACE_ENTRY(IDirectory)
    FB_END_INTERFACE_MAP()

    uint32_t SetPath(const String&, IPropertyBag*) override { return 0; }
    String GetPath() override { return String(); }
    bool Exists() override { return true; }
    uint32_t GetInfo(FILE_INFO*) override { return api::kFbNotSupported; }
    uint32_t SetInfo(const FILE_INFO*, bool) override { return 0; }
    uint32_t GetVolumeInfo(VOLUME_INFO*) override { return api::kFbNotSupported; }
    // The storage's logical enumeration of "*/".
    uint32_t NewEnum(uint32_t flags, IFileSystemEnum** out) override;
    uint32_t SetMasks(CComplexMask*, CComplexMask*) override { return api::kFbNotSupported; }
    bool TestMask() override { return true; }
    uint32_t GetFlags() override { return 0; }
    String GetPublicPath() override { return String(); }
    uint32_t EmbedFileInfo(const FILE_INFO*) override { return 0; }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }

    uint32_t MakeDir(const String&) override { return 0; }
    uint32_t Delete(const String&) override { return 0; }

private:
    CSmartPtr<IStorage> m_storage;
};

// The object of an "ftp://" or "sftp://" path for a storage's
// BindToFSObject: a folder when the path (before an SFTP query) ends with
// a separator, else a file. Setting the path never succeeds here, so the
// answer is that failure (kFbInvalidPointer for a well-formed path,
// kFbBadPath or kFbInvalidArg for a bad one) with `*out` null.
uint32_t CreateRemoteFSObject(IStorage* storage, const String& path, IPropertyBag* bag,
                              IFileSystemObject** out);

// The root folder "*/" of `storage` (a reference is taken) in `*out` with
// one reference.
uint32_t CreateRootDir(IStorage* storage, IFileSystemObject** out);

}  // namespace FB
