// The entry object of file-level backup: it opens, creates and deletes
// backups, keeps the settings its backups see, hands out the log of the last
// backup it made, and owns the process-wide start and end of the volume
// layer and the block-device cache. At most one engine lives at a time.
//
// It also keeps the list of what the current run made on disk (folders,
// the task file, backup files), so that a failed run takes away exactly that
// and nothing that was there before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fb/fb_backup_api.h"
#include "fb/fb_types.h"

namespace FB {

class ILogEnum;
class IProgressSink;
class IPropertyBag;

// The folders and files one run made, in the order they were made. Whoever
// creates a folder or file of a run records it right after creating it,
// and only when it did not exist before.
class CRunCreations {
public:
    struct Entry {
        String path;  // the engine path; a folder's ends with "/"
        bool isFolder = false;
    };

    // A path already held is not added again.
    void Record(const String& path, bool isFolder);
    bool Holds(const String& path) const;
    const std::vector<Entry>& Entries() const { return m_entries; }
    size_t Count() const { return m_entries.size(); }
    void Clear() { m_entries.clear(); }

    // Takes away what the list holds, newest first: files are deleted,
    // folders only when they are empty by then (a folder that holds
    // anything else stays, with what it holds). Each removal, and each
    // folder kept, goes into the engine's log and, as a teletype line, to
    // `sink` when given (paths without credentials). Every entry is tried;
    // the result is 0 or the first failure. The list is empty afterwards.
    uint32_t RemoveAll(IProgressSink* sink = nullptr);

private:
    std::vector<Entry> m_entries;
};

// The list of the current engine's run; null while no engine lives. A new
// `Create` of the engine starts it afresh.
CRunCreations* FBCurrentRunCreations();
// Records into the current run's list; nothing while no engine lives.
void FBRecordCreation(const String& path, bool isFolder);

// Deletes a stored backup named by its data file (or its folder): the
// backup's own files in its folder, the folder when nothing else is left in
// it, and, for the base of a chain (setting 27 empty, or setting 26 1) with
// no other backup folder beside it, the task file of its task folder.
// Nothing else is taken, whatever the path names. The engine's Delete.
uint32_t FBDeleteStoredBackup(IPropertyBag* settings, const String& path);

// Access modes of the engine's Open: for a restore run, and to read what a
// backup holds.
inline constexpr ACCESS_MODE kEngineAccessRun = 0;
inline constexpr ACCESS_MODE kEngineAccessInfo = 2;

// The process's one engine object. Made only by GetEngineInstance; it lives
// while someone holds it or one of its backups.
class CFileBackupEngine : public CFBBaseObject, public IFileBackupEngine {
public:
    FB_BEGIN_INTERFACE_MAP(CFileBackupEngine)
    FB_INTERFACE_ENTRY(IFileBackupEngine)
    FB_END_INTERFACE_MAP()

    CFileBackupEngine();
    ~CFileBackupEngine() override;

    // Makes the settings bag; its failure leaves the engine unusable.
    uint32_t MakeSettings();

    // IFileBackupEngine
    uint32_t Open(const String& path, ACCESS_MODE mode, IFileBackup** out) override;
    // Starts a new run: the creation list is emptied first.
    uint32_t Create(const String& path, IFileBackup** out) override;
    uint32_t Delete(const String& path) override;
    void GetVersion(uint32_t* major, uint32_t* minor) override;
    uint32_t GetLogEnum(DATE date, ILogEnum** out) override;
    uint32_t GetSettings(IPropertyBag** out) override;

    // A backup object initialised with this engine, `path` and open mode 1
    // (create), 2 (open for a run) or 3 (open to read what it holds).
    uint32_t CreateFileBackupInstance(const String& path, uint32_t openMode, IFileBackup** out);

    CRunCreations& RunCreations() { return m_creations; }

private:
    CSmartPtr<IPropertyBag> m_settings;
    CSmartPtr<ILogEnum> m_lastLog;
    CRunCreations m_creations;
};

// The current engine, made when there is none; `*out` carries one
// reference (kFbInvalidPointer for a null `out`).
uint32_t GetEngineInstance(IFileBackupEngine** out);
// Engines alive (0 or 1).
uint32_t FBEngineCount();

}  // namespace FB
