// FTP, SFTP and root-folder objects. No connection is ever made: the
// objects keep their parsed path and fail what would need the host.
#include "fb/fb_remote.h"

#include "fb/fb_storage.h"

namespace FB {

namespace {

// The storages' name of their root folder.
constexpr char kRootPattern[] = "*/";

bool HasScheme(const String& path, const char* scheme) {
    return path.startsWith(String::fromUTF8(scheme), true);
}

// Both separators count, and an empty path does not end with one, which also keeps back() off an
// empty string.
bool EndsWithSeparator(const String& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

}  // namespace

// Whatever the SFTP code, the result is the same, so FailOnHost reports one code for both schemes.
uint32_t SFTPErrorToFBError(uint32_t) {
    return api::kFbUnexpected;
}

// ---- shared state ----

CRemoteFSObjectBase::CRemoteFSObjectBase(IStorage* storage, RemoteScheme scheme)
    : m_storage(storage), m_scheme(scheme) {}

CRemoteFSObjectBase::~CRemoteFSObjectBase() {
    // The path can carry a user name and password, so its text is wiped before the memory is given
    // back.
    m_path.wipe();
}

// The cached record describes the previous path, so a path change must drop it together with its
// loaded flag.
void CRemoteFSObjectBase::DropState() {
    m_info = FILE_INFO{};
    m_flags &= ~kObjInfoLoaded;
}

String CRemoteFSObjectBase::CommonPublicPath() const {
    return FBCleanUserCredential(m_path);
}

// Records the error under the path without credentials and hands the code back, so that callers
// can return it in one statement. The path named is the one stored at that moment, not one that
// was just rejected.
uint32_t CRemoteFSObjectBase::Fail(uint32_t code) {
    m_error.SetErrCode(code);
    m_error.SetErrDescription(CommonPublicPath());
    return code;
}

uint32_t CRemoteFSObjectBase::CommonGetInfo(FILE_INFO* info) {
    const uint32_t checked = CheckFileInfo(info);
    if (checked != 0) {
        return checked;
    }
    // Nothing is known about a remote object: the caller gets an empty
    // record under the public path, and that is what stays cached.
    m_info = FILE_INFO{};
    m_info.path = CommonPublicPath();
    *info = m_info;
    return 0;
}

// The exclusion flag is worked out here, once, from the current path. SetRemotePath does not
// refresh it, so the path has to be set first and the masks set again after a path change.
uint32_t CRemoteFSObjectBase::CommonSetMasks(CComplexMask* include, CComplexMask* exclude) {
    m_include = include;
    m_exclude = exclude;
    if (CommonTestMask()) {
        m_flags &= ~kObjExcluded;
    } else {
        m_flags |= kObjExcluded;
    }
    return 0;
}

// True means selected. With either mask absent nothing is filtered. An include mask with patterns
// decides alone; the exclude mask is asked only when the include mask has none.
bool CRemoteFSObjectBase::CommonTestMask() {
    if (!m_include || !m_exclude) {
        return true;
    }
    const uint32_t in = m_include->MatchPath(m_path);
    if (in == kMaskEmptyInclude) {
        return m_exclude->MatchPath(m_path) == kMaskNoMatch;
    }
    return in != kMaskNoMatch;
}

uint32_t CRemoteFSObjectBase::CommonEmbedFileInfo(const FILE_INFO* info) {
    if (info == nullptr) {
        return api::kFbInvalidPointer;
    }
    // The record is taken over whole, including its path, and counts as loaded until the object
    // gets a new path.
    m_info = *info;
    m_flags |= kObjInfoLoaded;
    return 0;
}

// ---- paths ----

uint32_t CRemoteFSObjectBase::SetRemotePath(const String& path) {
    return m_scheme == RemoteScheme::kFtp ? SetFtpPath(path) : SetSFtpPath(path);
}

uint32_t CRemoteFSObjectBase::FailOnHost() {
    return Fail(m_scheme == RemoteScheme::kFtp ? api::kFbUnexpected : SFTPErrorToFBError(0));
}

// Returns an error even for a well-formed path, but keeps the path, so later calls can name it. A
// path that does not parse as FTP leaves the former state untouched; past that check the new path
// stays, also when splitting it into its FTP parts fails.
uint32_t CRemoteFSObjectBase::SetFtpPath(const String& path) {
    FB_PATH_INFO parsed;
    if (!FBPathParse(path, &parsed) || parsed.kind != FB_PATH_FTP) {
        return Fail(api::kFbBadPath);
    }
    // The path is rebuilt from its parsed parts, and the scheme is added only where the volume
    // part does not already bring it.
    String joined = parsed.volumeSpec + parsed.relativePath;
    if (!HasScheme(joined, "ftp://")) {
        joined = String::fromUTF8("ftp://") + joined;
    }
    // The old text may hold credentials and is wiped before the assignment can release or reuse
    // its buffer.
    m_path.wipe();
    m_path = joined;
    m_pathInfo = parsed;
    DropState();
    FB_FTP_PATH_INFO parts;
    if (!FBPathParseFTP(m_path, &parts)) {
        return Fail(api::kFbInvalidArg);
    }
    // Well formed, but there is nothing to connect with.
    return Fail(api::kFbInvalidPointer);
}

uint32_t CRemoteFSObjectBase::SetSFtpPath(const String& path) {
    FB_PATH_INFO parsed;
    if (!FBPathParse(path, &parsed) || parsed.kind != FB_PATH_SFTP) {
        return Fail(api::kFbBadPath);
    }
    // The wipe comes before the copy, so `path` must not refer to m_path itself.
    m_path.wipe();
    m_path = path;
    m_pathInfo = parsed;
    DropState();
    return Fail(api::kFbInvalidPointer);
}

// ---- files ----

CRemoteFile::CRemoteFile(IStorage* storage, RemoteScheme scheme)
    : CRemoteFSObjectBase(storage, scheme) {}
CRemoteFile::~CRemoteFile() = default;

uint32_t CRemoteFile::SetPath(const String& path, IPropertyBag*) {
    // Close first; no file is ever open here.
    return SetRemotePath(path);
}

uint32_t CRemoteFile::SetInfo(const FILE_INFO*, bool) {
    return api::kFbNotImplemented;
}
uint32_t CRemoteFile::GetVolumeInfo(VOLUME_INFO*) {
    return api::kFbNotImplemented;
}
uint32_t CRemoteFile::NewEnum(uint32_t, IFileSystemEnum** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    return api::kFbNotImplemented;
}
// Calls that would need the host go through FailOnHost and so also fill the error object. Calls
// that need an open file, such as Close or Read, only return their code and leave the recorded
// error as it was.
uint32_t CRemoteFile::Create(uint32_t, uint32_t) {
    return FailOnHost();
}
uint32_t CRemoteFile::Open(ACCESS_MODE, uint32_t) {
    return FailOnHost();
}
uint32_t CRemoteFile::Close() {
    return api::kFbCannotOpenFile;
}
uint32_t CRemoteFile::Read(void*, uint32_t* length, uint64_t) {
    // The count is zeroed so that a caller looking only at the length sees no data; the buffer is
    // not touched.
    if (length != nullptr) {
        *length = 0;
    }
    return api::kFbCannotOpenFile;
}
uint32_t CRemoteFile::LogicalRead(void*, uint32_t, uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    return api::kFbNotImplemented;
}
uint32_t CRemoteFile::Write(const void*, uint32_t* length, uint64_t) {
    if (length != nullptr) {
        *length = 0;
    }
    return api::kFbCannotOpenFile;
}
uint32_t CRemoteFile::GetPosition(uint64_t*) {
    return api::kFbCannotOpenFile;
}
uint32_t CRemoteFile::SetPosition(uint64_t) {
    return api::kFbCannotOpenFile;
}
uint32_t CRemoteFile::GetSize(uint64_t*) {
    return api::kFbCannotOpenFile;
}
uint32_t CRemoteFile::GetMaxSize(uint64_t*) {
    return api::kFbCannotOpenFile;
}
uint32_t CRemoteFile::Flush() {
    return api::kFbNotImplemented;
}
uint32_t CRemoteFile::Delete() {
    return FailOnHost();
}

// ---- folders ----

CRemoteDir::CRemoteDir(IStorage* storage, RemoteScheme scheme)
    : CRemoteFSObjectBase(storage, scheme) {}
CRemoteDir::~CRemoteDir() = default;

uint32_t CRemoteDir::SetPath(const String& path, IPropertyBag*) {
    const uint32_t rc = SetRemotePath(path);
    if (rc != 0) {
        return rc;
    }
    // A folder would be made on the host here; there is no connection.
    return FailOnHost();
}

uint32_t CRemoteDir::GetInfo(FILE_INFO* info) {
    if (info == nullptr) {
        return api::kFbInvalidPointer;
    }
    m_info = *info;
    return 0;
}
uint32_t CRemoteDir::SetInfo(const FILE_INFO*, bool) {
    return api::kFbNotImplemented;
}
uint32_t CRemoteDir::GetVolumeInfo(VOLUME_INFO*) {
    return api::kFbNotImplemented;
}
uint32_t CRemoteDir::NewEnum(uint32_t, IFileSystemEnum** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    return api::kFbNotImplemented;
}
uint32_t CRemoteDir::MakeDir(const String&) {
    return FailOnHost();
}
uint32_t CRemoteDir::Delete(const String&) {
    return FailOnHost();
}

// ---- root folder ----

CRootDir::CRootDir(IStorage* storage) : m_storage(storage) {}
CRootDir::~CRootDir() = default;

uint32_t CRootDir::NewEnum(uint32_t, IFileSystemEnum** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // The output is already null here, so a caller finds no stale pointer when the storage is
    // absent.
    if (!m_storage) {
        return api::kFbUnexpected;
    }
    return m_storage->GetLogicalEnum(String::fromUTF8(kRootPattern), out);
}

// ---- factories ----

uint32_t CreateRemoteFSObject(IStorage* storage, const String& path, IPropertyBag* bag,
                              IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    const uint32_t kind = CPathRunTimeHelper::GetFSType(path);
    if (kind != FB_PATH_FTP && kind != FB_PATH_SFTP) {
        return api::kFbBadPath;
    }
    // An SFTP query (keys, passphrase) may hold separators of its own.
    const String beforeQuery = kind == FB_PATH_SFTP ? String(path.substr(0, path.find('?'))) : path;
    // The trailing separator alone chooses between folder and file. For SFTP it is looked for
    // before the "?": "file?x=k/" is a file and "dir/?x=k" a folder. Without a "?" the whole path
    // is looked at, and an FTP path is not cut at all.
    const bool folder = EndsWithSeparator(beforeQuery);
    CSmartPtr<IFileSystemObject> object;
    uint32_t rc = 0;
    if (kind == FB_PATH_FTP) {
        rc = folder ? CreateInstance<CFtpDir>(IID_IFileSystemObject, object.OutVoid(), storage)
                    : CreateInstance<CFtpFile>(IID_IFileSystemObject, object.OutVoid(), storage);
    } else {
        rc = folder ? CreateInstance<CSFtpDir>(IID_IFileSystemObject, object.OutVoid(), storage)
                    : CreateInstance<CSFtpFile>(IID_IFileSystemObject, object.OutVoid(), storage);
    }
    if (rc != 0) {
        return rc;
    }
    // The smart pointer still owns the object here, so a failing SetPath releases it and the
    // caller's pointer stays null. Only after success does Detach pass the reference on.
    rc = object->SetPath(path, bag);
    if (rc != 0) {
        return rc;
    }
    *out = object.Detach();
    return 0;
}

uint32_t CreateRootDir(IStorage* storage, IFileSystemObject** out) {
    // Unlike the remote objects, the root folder gets no path; the storage is what its NewEnum
    // works with.
    return CreateInstance<CRootDir>(IID_IFileSystemObject, reinterpret_cast<void**>(out), storage);
}

}  // namespace FB
