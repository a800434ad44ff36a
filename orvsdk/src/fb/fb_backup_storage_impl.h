// The backup storage object: creates a backup, appends objects to its data
// file, commits its metadata, and opens an existing backup to read and
// restore it, following the chain of parents for objects an increment did
// not store itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fb/fb_backup_storage.h"
#include "fb/fb_format.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_storage.h"

namespace FB {

class IFIMap;

class CBackupStorage : public CMetaStorage, public IBackupStorage {
public:
    FB_BEGIN_INTERFACE_MAP(CBackupStorage)
    FB_INTERFACE_ENTRY(IStorage)
    FB_INTERFACE_ENTRY(IBackupStorage)
    FB_INTERFACE_ENTRY(IVolumeInfoCache)
    FB_END_INTERFACE_MAP()

    CBackupStorage();
    ~CBackupStorage() override;

    // IStorage
    uint32_t Open(const String& path, uint32_t mode, uint32_t share, IPropertyBag* bag, IFIMap* map,
                  IFIMap** outMap) override;
    uint32_t Close() override;
    uint32_t ChangeRoot(const String& path) override;
    uint32_t GetRoot(IDirectory** out) override;
    uint32_t BindToFSObject(const String& path, IFileSystemObject** out) override;
    uint32_t BindToLogicalFSObject(const String& path, IFileSystemObject** out) override;
    uint32_t CopyFileToStorage(IFileSystemObject* source, IProgressSink* sink,
                               uint32_t flags) override;
    uint32_t GetUniqueID(uint64_t* out) override;
    uint32_t AddMetaInfo(const FILE_INFO* info, bool hide, uint32_t value) override;
    uint32_t GetItemSize(const String& path, ICancel* cancel, uint64_t* total) override;
    uint32_t GetFileInfo(FILE_INFO* info) override;

    // IBackupStorage
    uint32_t GetFileInfo(FILE_INFO* info, uint32_t flags) override;
    uint32_t AddFileInfo(const FILE_INFO* info, uint32_t cacheOnly) override;
    uint32_t GetStoredVolumesInfo(std::vector<VOLUME_INFO>* list) override;
    uint32_t GetLogicalDirEnum(const String& path, IFileSystemEnum** out) override;
    uint32_t BindToStorageFSObject(const String& name, IFileSystemObject** out) override;
    uint32_t BindToCurrentFSObject(IFileSystemObject** out) override;
    uint32_t BindToFSObjectLogically(const String& path, uint64_t recordPosition,
                                     uint64_t compressedSize, uint32_t aclCompressedSize,
                                     uint32_t attributes, uint32_t descendants, uint32_t flags,
                                     IFileSystemObject** out) override;
    uint32_t CommitMetaData() override;
    uint32_t CreateLogicalFile(IFile** out) override;
    uint32_t OpenLogicalFile(uint64_t position, IFile** out) override;
    uint32_t ReadLogicalFile(IFile* file, void* buffer, uint32_t length,
                             uint32_t* outLength) override;

    // The metadata of another backup. Every out value (any may be null) is
    // cleared first; `identity` gets the commit time in its first 8 bytes.
    static uint32_t queryArchiveInfo(const String& path, const String& password,
                                     uint32_t archiveKind, String* parentPath, UUID* identity,
                                     uint32_t* parentKind, uint32_t* baseKind,
                                     StringList* metaInfo);

    // The folder of a moved backup, near `relocated` (property 43).
    static String alterStoragePath(uint32_t parentKind, const String& folder,
                                   const String& relocated);

    // Flags of BindToFSObjectLogically beyond the interface's: a folder on
    // the way to stored entries, which has no record of its own.
    static constexpr uint32_t kBindBare = 0x100;
    // Parents followed from one backup at most.
    static constexpr uint32_t kMaxChainDepth = 64;

    // Live backup storages of the process.
    static uint32_t BackupLiveCount();

    bool IsTwoFileLayout() const { return m_twoFileLayout; }
    const String& GetParentPath() const { return m_parentPath; }
    uint32_t GetLastParentLookup() const { return m_lastParentLookup; }
    const String& GetDataFileName() const { return m_dataName; }

protected:
    uint32_t create();
    uint32_t read();
    // Reads the header from `name` in the folder; the returned file stands
    // after the header (withHeader) or after the first byte.
    uint32_t readHeader(const String& name, uint32_t mode, bool withHeader, CSmartPtr<IFile>& out);
    // A file of the folder as IFile (virtual: tests put a cut in between).
    virtual uint32_t bindFile(const String& name, CSmartPtr<IFile>& out);
    String getParentArchivePath(IFile* file);
    uint32_t protectedBindToParentFSObject(const String& path, IFileSystemObject** out);
    uint32_t checkPassword();
    uint32_t readRecordAt(uint64_t position, bool seek, FILE_INFO* out);
    uint32_t makeObject(const String& path, bool folder, uint64_t recordPosition,
                        uint64_t dataOffset, IFileSystemObject** out);
    uint32_t readIndex(IFile* file);
    uint32_t readMeta(IFile* file);
    uint32_t writeAll(IFile* file, const void* data, size_t length);
    void closeAfterFailure();
    uint32_t rawMetaFile(CSmartPtr<IFile>& out);
    bool metaFileExists();
    uint32_t dropMetaFile();
    void logEvent(uint32_t event, uint32_t severity, uint32_t error, const String& text);

    CSmartPtr<IFile> m_dataFile;
    CSmartPtr<IStorage> m_folderStorage;  // binds the files of the folder
    uint32_t m_splitSize = 0;
    uint64_t m_lastMainPos = 0;
    uint64_t m_lastStreamPos = 0;
    FILE_INFO m_current;
    uint64_t m_currentPos = UINT64_MAX;  // where m_current came from
    uint64_t m_dataSizeAtCommit = 0;
    bool m_twoFileLayout = true;
    String m_parentPath;
    CSmartPtr<IStorage> m_parent;
    bool m_parentTried = false;
    bool m_parentOpen = false;
    uint32_t m_chainDepth = 0;  // parents opened above this storage
    DATE m_beginTime = 0;       // when a backup being made was begun
    uint32_t m_lastParentLookup = 0;
    uint32_t m_pendingDescendants = 0;
    String m_dataName;
    String m_password;
    std::unique_ptr<CBlockCodec> m_codec;
    std::unique_ptr<uint8_t[]> m_readBuffer;
};

}  // namespace FB
