// The backup storage: a folder with the data file ("archive.vfi" unless the
// caller names another ".vfi") and the metadata file "archive.vfp" written
// at commit. IBackupStorage is the side the backup objects (files and
// folders stored in a backup) use to reach their records and data.
#pragma once

#include <cstdint>
#include <vector>

#include "fb/fb_info.h"
#include "fb/fb_types.h"

namespace FB {

class IFile;
class IFileSystemObject;
class IFileSystemEnum;
class IStorage;
class CLogEnum;

// File names of a backup's folder.
inline constexpr const char kBackupDataFileName[] = "archive.vfi";
inline constexpr const char kBackupMetaFileName[] = "archive.vfp";

// The root of a backup's index.
inline constexpr const char kBackupRootPath[] = "*/";

// Flags of IBackupStorage::GetFileInfo: where the record is read from.
inline constexpr uint32_t kRecordByPath = 0;     // the record's path in the index
inline constexpr uint32_t kRecordAtOffset = 1;   // at the record's data offset member
inline constexpr uint32_t kRecordLastMain = 2;   // at the last main record
inline constexpr uint32_t kRecordAtCurrent = 3;  // at the data file's current position

// Modes of IStorage::Open for a backup storage.
inline constexpr uint32_t kBackupOpenRead = 0;      // read and restore
inline constexpr uint32_t kBackupCreate = 1;        // a new backup
inline constexpr uint32_t kBackupOpenMetaOnly = 2;  // the metadata into the bag only
inline constexpr uint32_t kBackupOpenNoIndex = 4;   // without loading the index

class IBackupStorage : public IBaseInterface {
public:
    // Reads a record back into `info` (its size stamp 185); `flags` as above.
    virtual uint32_t GetFileInfo(FILE_INFO* info, uint32_t flags) = 0;
    // Appends the record and its path to the data file; with `cacheOnly` it
    // only becomes the current file information.
    virtual uint32_t AddFileInfo(const FILE_INFO* info, uint32_t cacheOnly) = 0;
    // Appends the VOLUME_INFO of each child of the root.
    virtual uint32_t GetStoredVolumesInfo(std::vector<VOLUME_INFO>* list) = 0;
    // An enumeration of the index node of `path` ("*/" is the root).
    virtual uint32_t GetLogicalDirEnum(const String& path, IFileSystemEnum** out) = 0;
    // A file of the backup's folder, through the split file when split.
    virtual uint32_t BindToStorageFSObject(const String& name, IFileSystemObject** out) = 0;
    // The stream whose record stands at the data file's current position;
    // kFbNoMoreElements when the record there is no stream.
    virtual uint32_t BindToCurrentFSObject(IFileSystemObject** out) = 0;
    // The backup object of one entry. `flags` 1: the record is read at
    // `recordPosition` and the other numbers replace its index values; 0 and
    // 2: the record is found by path (0 returns a failed parent lookup).
    virtual uint32_t BindToFSObjectLogically(const String& path, uint64_t recordPosition,
                                             uint64_t compressedSize, uint32_t aclCompressedSize,
                                             uint32_t attributes, uint32_t descendants,
                                             uint32_t flags, IFileSystemObject** out) = 0;
    // Writes "archive.vfp" of a backup being created; 0 and nothing done
    // otherwise.
    virtual uint32_t CommitMetaData() = 0;
    // The data file (IFile).
    virtual uint32_t CreateLogicalFile(IFile** out) = 0;
    // The data file positioned at `position`.
    virtual uint32_t OpenLogicalFile(uint64_t position, IFile** out) = 0;
    // One data block of `file` inflated into `buffer` (which holds the block
    // size); its plain length in `*outLength`, 0 at the end of the data.
    // `length` 0 only reports the block size.
    virtual uint32_t ReadLogicalFile(IFile* file, void* buffer, uint32_t length,
                                     uint32_t* outLength) = 0;

protected:
    ~IBackupStorage() = default;
};

// A new backup storage (closed), sharing `log` when given; `*out` carries
// one reference. Open it through IID_IStorage.
uint32_t CreateBackupStorage(CLogEnum* log, IBackupStorage** out);

}  // namespace FB
