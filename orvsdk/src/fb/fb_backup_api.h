// The faces of a file-level backup run and of the engine that hands runs
// out: what the acts and the tool call.
#pragma once

#include <cstdint>
#include <vector>

#include "fb/fb_fsobject.h"
#include "fb/fb_info.h"
#include "fb/fb_types.h"

namespace FB {

class IPropertyBag;
class IProgressSink;
class ILogEnum;
class IStorage;

// One backup or restore run over an archive path.
class IFileBackup : public IBaseInterface {
public:
    // The run's validated settings with one reference (may be null).
    virtual uint32_t GetPropertyBag(IPropertyBag** out) = 0;
    // Open mode 1 only: kFbReadOnly for a backup opened to read,
    // kFbCannotOpenFile once closed.
    virtual uint32_t Backup() = 0;
    // `count` may be null; nothing is ever stored there but 0.
    virtual uint32_t EstimateBackup(uint64_t* size, uint32_t* count) = 0;
    // Open mode 2 only: kFbJustCreated for a backup being created.
    virtual uint32_t Restore() = 0;
    // Not offered: *size 0, kFbNotImplemented.
    virtual uint32_t GetRestoreSize(uint64_t* size) = 0;
    // Takes a reference on `sink` (null allowed) and drops the old one.
    virtual uint32_t SetProgressSink(IProgressSink* sink) = 0;
    virtual uint32_t GetLogEnum(ILogEnum** out) = 0;
    virtual uint32_t CheckIntegrity(const StringList& paths) = 0;
    virtual uint32_t Abort() = 0;
    virtual uint32_t GetStoredVolumesInfo(std::vector<VOLUME_INFO>* out) = 0;

protected:
    ~IFileBackup() = default;
};

// The same table with the archive storage's operations after it; callers
// ask for this face before they touch the storage.
class IInternalFileBackup : public IFileBackup {
public:
    // The archive storage with one reference.
    virtual uint32_t GetStorage(IStorage** out) = 0;
    // Closes the archive storage; kFbCannotOpenFile without one.
    virtual uint32_t CloseStorage() = 0;

protected:
    ~IInternalFileBackup() = default;
};

// The process's one engine object: opens, creates and deletes backups and
// keeps the settings its runs start from.
class IFileBackupEngine : public IBaseInterface {
public:
    // `mode` 0: open for a restore run; 2: open to read what the backup holds.
    virtual uint32_t Open(const String& path, ACCESS_MODE mode, IFileBackup** out) = 0;
    virtual uint32_t Create(const String& path, IFileBackup** out) = 0;
    // Deletes a stored backup given by its index file's path.
    virtual uint32_t Delete(const String& path) = 0;
    // Writes nothing unless both are given.
    virtual void GetVersion(uint32_t* major, uint32_t* minor) = 0;
    // The log of the last run the engine made; `date` is not used.
    virtual uint32_t GetLogEnum(DATE date, ILogEnum** out) = 0;
    // The settings bag with one reference.
    virtual uint32_t GetSettings(IPropertyBag** out) = 0;

protected:
    ~IFileBackupEngine() = default;
};

}  // namespace FB
