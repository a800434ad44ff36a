// The objects stored in a backup, seen as files and folders: restore and
// browsing read them as they read live files. Their records and data come
// from the backup storage through IBackupStorage.
#pragma once

#include <cstdint>

#include "fb/fb_backup_storage.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_info.h"
#include "fb/fb_types.h"

namespace FB {

// Message: "Cannot query information about file or folder "%s" from backup storage".
inline constexpr int32_t kMsgCannotQueryBackupInfo = 2737;

// The part common to stored files and folders: the error information, the
// storage, the paths, the cached record and where the entry lies.
class CBackupFSObject : public CFBBaseObject, public IErrorInfo {
public:
    CBackupFSObject(IBackupStorage* storage, uint64_t recordPosition, uint64_t dataOffset);
    ~CBackupFSObject() override;

    // IErrorInfo
    void SetErrDescription(const String& text) override { m_errDescription = text; }
    uint32_t SetErrCode(uint32_t code) override { return m_errCode = code; }
    String GetErrDescription() override { return m_errDescription; }
    uint32_t GetErrCode() override { return m_errCode; }

    uint64_t RecordPosition() const { return m_recordPosition; }
    uint64_t DataOffset() const { return m_dataOffset; }

protected:
    // The IFileSystemObject operations both kinds share.
    uint32_t commonSetPath(const String& path);
    bool commonExists();
    // `folder` adds the folder attribute to what is handed out.
    uint32_t commonGetInfo(FILE_INFO* info, bool folder);
    uint32_t commonSetInfo(const FILE_INFO* info, bool apply);
    uint32_t commonGetVolumeInfo(VOLUME_INFO* info);
    // Reads the entry's record into the cache unless it is there; on failure
    // the error information names the public path.
    uint32_t fillInfo();
    bool infoCached() const { return m_info.size == kFileInfoStamp; }

    String m_errDescription;
    uint32_t m_errCode = 0;
    CSmartPtr<IBackupStorage> m_storage;
    String m_path;
    String m_publicPath;
    // Stamp 0 until the first successful read.
    FILE_INFO m_info;
    uint64_t m_recordPosition;
    uint64_t m_dataOffset;
};

// A file stored in a backup. Its data is read from the storage's data file
// (the logical file) at the entry's data offset.
class CBackupFile : public CBackupFSObject, public IFile {
public:
    FB_BEGIN_INTERFACE_MAP(CBackupFile)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IFile)
    FB_INTERFACE_ENTRY(IErrorInfo)
    FB_INTERFACE_ENTRY(IFile)
    FB_END_INTERFACE_MAP()

    CBackupFile(IBackupStorage* storage, uint64_t recordPosition, uint64_t dataOffset);
    ~CBackupFile() override;

    // IFileSystemObject
    uint32_t SetPath(const String& path, IPropertyBag*) override { return commonSetPath(path); }
    String GetPath() override { return m_path; }
    bool Exists() override;
    uint32_t GetInfo(FILE_INFO* info) override { return commonGetInfo(info, false); }
    uint32_t SetInfo(const FILE_INFO* info, bool apply) override {
        return commonSetInfo(info, apply);
    }
    uint32_t GetVolumeInfo(VOLUME_INFO* info) override { return commonGetVolumeInfo(info); }
    // kEnumStreams lists the file's alternate streams; otherwise the index
    // listing of the path.
    uint32_t NewEnum(uint32_t flags, IFileSystemEnum** out) override;
    uint32_t SetMasks(CComplexMask*, CComplexMask*) override { return api::kFbNotSupported; }
    bool TestMask() override { return true; }
    uint32_t GetFlags() override { return 0; }
    String GetPublicPath() override { return m_publicPath; }
    uint32_t EmbedFileInfo(const FILE_INFO*) override { return 0; }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }

    // IFile
    uint32_t Create(uint32_t share, uint32_t flags) override;
    uint32_t Open(ACCESS_MODE mode, uint32_t share) override;
    uint32_t Close() override;
    // Reads the stored bytes up to the entry's compressed size; the call
    // that finds nothing left answers 0 bytes, and the reads after it give
    // the security descriptor block that follows the data.
    uint32_t Read(void* buffer, uint32_t* length, uint64_t position) override;
    // One data block inflated by the storage; 0 bytes after the last block.
    uint32_t LogicalRead(void* buffer, uint32_t length, uint32_t* count) override;
    uint32_t Write(const void* buffer, uint32_t* length, uint64_t position) override;
    uint32_t GetPosition(uint64_t* position) override;
    uint32_t SetPosition(uint64_t position) override;
    uint32_t GetSize(uint64_t* size) override;
    uint32_t GetMaxSize(uint64_t* size) override;
    uint32_t Flush() override;
    uint32_t Delete() override { return api::kFbNotImplemented; }

private:
    // Flushes and drops the logical file (the storage keeps it open).
    void dropLogical();

    CSmartPtr<IFile> m_logical;
    ACCESS_MODE m_mode = kAccessReadWrite;
    uint64_t m_readPosition = 0;
    uint64_t m_readable = 0;
    // Bytes of data blocks (the readable length at Open, without the descriptor).
    uint64_t m_dataLength = 0;
    uint32_t m_aclLength = 0;
    bool m_aclAdded = false;
    bool m_endOfData = false;
};

// A folder stored in a backup.
class CBackupDir : public CBackupFSObject, public IDirectory {
public:
    FB_BEGIN_INTERFACE_MAP(CBackupDir)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IDirectory)
    FB_INTERFACE_ENTRY(IErrorInfo)
    FB_INTERFACE_ENTRY(IDirectory)
    FB_END_INTERFACE_MAP()

    CBackupDir(IBackupStorage* storage, uint64_t recordPosition, uint64_t dataOffset);
    ~CBackupDir() override;

    // IFileSystemObject
    uint32_t SetPath(const String& path, IPropertyBag*) override { return commonSetPath(path); }
    String GetPath() override { return m_path; }
    bool Exists() override { return commonExists(); }
    uint32_t GetInfo(FILE_INFO* info) override { return commonGetInfo(info, true); }
    uint32_t SetInfo(const FILE_INFO* info, bool apply) override {
        return commonSetInfo(info, apply);
    }
    uint32_t GetVolumeInfo(VOLUME_INFO* info) override { return commonGetVolumeInfo(info); }
    uint32_t NewEnum(uint32_t flags, IFileSystemEnum** out) override;
    uint32_t SetMasks(CComplexMask*, CComplexMask*) override { return api::kFbNotSupported; }
    bool TestMask() override { return true; }
    uint32_t GetFlags() override { return 0; }
    String GetPublicPath() override { return m_publicPath; }
    uint32_t EmbedFileInfo(const FILE_INFO*) override { return 0; }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }

    // IDirectory: a backup is not changed through its folders.
    uint32_t MakeDir(const String&) override { return 0; }
    uint32_t Delete(const String&) override { return api::kFbNotSupported; }
};

// The alternate streams of a stored file: their records follow the file's
// own data, so the storage's data file must stand just after it.
class CBackAltEnumImpl : public CFBBaseObject, public IFileSystemEnum {
public:
    FB_BEGIN_INTERFACE_MAP(CBackAltEnumImpl)
    FB_INTERFACE_ENTRY(IFileSystemEnum)
    FB_END_INTERFACE_MAP()

    CBackAltEnumImpl(IBackupStorage* storage, uint32_t flags, uint32_t streamCount);
    ~CBackAltEnumImpl() override;

    uint32_t Reset() override;
    uint32_t GetNext(IFileSystemObject** out) override;
    uint32_t Exclude(const String&) override { return api::kFbNotSupported; }

private:
    CSmartPtr<IBackupStorage> m_storage;
    uint32_t m_flags;
    uint32_t m_streamCount;
    uint32_t m_next = 0;
};

// A stored folder (`folder`) or file over `storage`, its path set; `*out`
// carries one reference.
uint32_t CreateBackupObject(IBackupStorage* storage, bool folder, uint64_t recordPosition,
                            uint64_t dataOffset, const String& path, IPropertyBag* bag,
                            IFileSystemObject** out);

}  // namespace FB
