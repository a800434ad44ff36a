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

#include "fb/fb_types.h"

namespace FB {

class IFileBackupEngine;
class IFileBackup;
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

// The current engine, made when there is none; `*out` carries one
// reference (kFbInvalidPointer for a null `out`).
uint32_t GetEngineInstance(IFileBackupEngine** out);
// Engines alive (0 or 1).
uint32_t FBEngineCount();

}  // namespace FB
