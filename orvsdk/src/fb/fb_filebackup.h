// One file-level backup or restore run: the live files' storage, the
// archive's storage, the validated settings, the walk that copies objects
// between them and the run's operation log ("filebackup.log").
#pragma once

#include <cstdint>
#include <vector>

#include "fb/fb_backup_api.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_info.h"
#include "fb/fb_log.h"
#include "fb/fb_types.h"

namespace FB {

class IFIMap;
class IPropertyBag;
class IProgressSink;
class IStorage;

// The name of the run's log file, and the environment variable naming the
// folder it is appended in (unset or empty: the current folder).
inline constexpr const char kFileBackupLogName[] = "filebackup.log";
inline constexpr const char kFileBackupLogDirVariable[] = "ORV_FB_LOG_DIR";

class CFileBackup : public CFBBaseObject, public IInternalFileBackup {
public:
    enum OPEN_MODE : uint32_t {
        OPEN_CLOSED = 0,
        OPEN_CREATE = 1,
        OPEN_RESTORE = 2,
        OPEN_BROWSE = 3,
    };

    // A walk's per-object step: (parameter, object) -> result code.
    using EnumCallback = uint32_t (CFileBackup::*)(uint32_t, IFileSystemObject*);

    FB_BEGIN_INTERFACE_MAP(CFileBackup)
    FB_INTERFACE_ENTRY(IInternalFileBackup)
    FB_INTERFACE_ENTRY_IID(IID_IFileBackup, IInternalFileBackup)
    FB_END_INTERFACE_MAP()

    CFileBackup();
    ~CFileBackup() override;

    // Validates the engine's settings for `mode`, reads or writes the task
    // file and opens the storages. kFbPasswordProtected leaves the settings
    // in place and no storage open, so that the caller can see why.
    uint32_t Initialize(IFileBackupEngine* engine, const String& path, OPEN_MODE mode);

    // IFileBackup
    uint32_t GetPropertyBag(IPropertyBag** out) override;
    uint32_t Backup() override;
    uint32_t EstimateBackup(uint64_t* size, uint32_t* count) override;
    uint32_t Restore() override;
    uint32_t GetRestoreSize(uint64_t* size) override;
    uint32_t SetProgressSink(IProgressSink* sink) override;
    uint32_t GetLogEnum(ILogEnum** out) override;
    uint32_t CheckIntegrity(const StringList& paths) override;
    // Also ends a walk in progress at its next object (kFbAborted).
    uint32_t Abort() override;
    uint32_t GetStoredVolumesInfo(std::vector<VOLUME_INFO>* out) override;
    // IInternalFileBackup
    uint32_t GetStorage(IStorage** out) override;
    uint32_t CloseStorage() override;

    // Walks the working set of `storage`, calling `callback` for each object.
    // Ends on the end of the set, on a break, on kFbAborted, kFbDiskFull,
    // kFbNoMemory and on failures of the walk itself; a failure of one
    // object is counted and logged and ends the walk only when errors are
    // not ignored (an existing file skipped never does).
    uint32_t Enumerate(IStorage* storage, uint32_t parameter, EnumCallback callback);

    // Appends the log's entries to "filebackup.log" (see kFileBackupLogDirVariable).
    void DumpLog();

    uint32_t OnBackupObject(uint32_t parameter, IFileSystemObject* object);
    uint32_t OnEstimateObject(uint32_t parameter, IFileSystemObject* object);
    uint32_t OnRestoreObject(uint32_t copyFlags, IFileSystemObject* object);
    // Deletes a restored-volume object the archive does not hold; only
    // objects inside the restored subtree, each deletion logged.
    uint32_t OnCleanupContent(uint32_t parameter, IFileSystemObject* object);

    OPEN_MODE GetOpenMode() const { return m_openMode; }
    uint64_t GetEstimatedSize() const { return m_totalSize; }
    uint32_t GetFileCount() const { return m_fileCount; }
    uint32_t GetDirectoryCount() const { return m_dirCount; }
    uint32_t GetErrorCount() const { return m_errorCount; }
    uint32_t GetOmittedCount() const { return m_omittedCount; }
    uint32_t GetSkippedCount() const { return m_skippedCount; }
    CLogEnum* GetLog() const { return m_log.get(); }

protected:
    // A run set up by its caller instead of Initialize (a derived run that
    // walks storages of its own): the settings and the log, references taken.
    void UseSettings(IPropertyBag* settings, CLogEnum* log);

private:
    // After a sector-complement restore: removes what the archive lacks.
    uint32_t reconcileRestoredVolume();
    // Closes the archive storage and marks the run closed; the close result.
    uint32_t closeRun();
    bool breakRequested();
    // Applies the restored folders' information again, deepest first.
    void applyFolderTimes(uint32_t copyFlags);
    // Catalogue message `id` filled from `args` (its English conversions
    // `conversions`) to the sink; an empty text is not sent.
    void message(int id, const char* conversions, const std::vector<LogArg>& args);

    CSmartPtr<IStorage> m_workingStorage;
    CSmartPtr<IStorage> m_archiveStorage;
    CSmartPtr<IPropertyBag> m_settings;
    CSmartPtr<IProgressSink> m_sink;
    CSmartPtr<IFileBackupEngine> m_engine;
    CSmartPtr<IFIMap> m_infoMap;
    OPEN_MODE m_openMode = OPEN_CLOSED;
    uint8_t m_abortRequest = 0;
    uint64_t m_totalSize = 0;
    uint32_t m_fileCount = 0;
    uint32_t m_dirCount = 0;
    uint32_t m_errorCount = 0;
    uint32_t m_omittedCount = 0;
    uint32_t m_skippedCount = 0;
    bool m_sectorComplement = false;
    CSmartPtr<CLogEnum> m_log;

    // The first per-object failure of the last walk, kept so that a run
    // that copied nothing is never reported as a success.
    uint32_t m_firstObjectError = 0;
    // An estimate ran (a total of 0 bytes is a real estimate).
    bool m_estimated = false;
    // The walk in progress, so that a deleted folder's content is left out.
    IFileSystemEnum* m_walk = nullptr;
    // Live paths below which the clean-up may delete (never the roots).
    StringList m_cleanupRoots;
    // Folders restored, parents first: their own information is applied
    // again once nothing more is made or removed in them.
    std::vector<CSmartPtr<IFileSystemObject>> m_restoredFolders;
};

}  // namespace FB
