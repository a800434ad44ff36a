// Where a new virtual-drive archive is written before it takes its place:
// a hidden folder beside the archive folder, marked as a backup's work,
// that becomes the archive folder only once its index file is complete.
// An archive already there stays whole until that moment and is removed
// only afterwards, so a backup cut at any point leaves either the old
// archive or the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class CLogFile;
class CStubMan;

namespace vdbackup {

class ArchivePlace {
public:
    // `folder` is the archive folder F/N (no trailing separator).
    explicit ArchivePlace(std::string folder);
    ArchivePlace(const ArchivePlace&) = delete;
    ArchivePlace& operator=(const ArchivePlace&) = delete;
    // A place that was never committed removes what it wrote.
    ~ArchivePlace();

    // Puts back or clears what an earlier cut left, then makes the work
    // folder. 0, or the code of the failed step.
    uint32_t Prepare(CStubMan* manager, CLogFile* log);
    // The work folder, where drives and index file go.
    const std::string& Work() const { return m_work; }
    const std::string& Folder() const { return m_folder; }
    // Whether an archive folder was there before this backup.
    bool Replaces() const { return m_replaces; }
    // The work folder becomes the archive folder; an old archive is
    // exchanged in one step and removed afterwards, once `swapped` has run
    // (it gives back what the caller held of the old one). 0 once the new
    // archive stands at its place.
    uint32_t Commit(CStubMan* manager, const std::string& indexName, CLogFile* log,
                    const std::function<void()>& swapped = {});
    // Removes the work folder and everything in it.
    void Discard();

    // The hidden names beside F/N.
    static std::string WorkName(const std::string& folder);
    static std::string AsideName(const std::string& folder);

private:
    std::string m_folder;
    std::string m_work;
    bool m_made = false;
    bool m_committed = false;
    bool m_replaces = false;
};

// Removes a folder tree the product made: only below `parent`, and only
// when the folder holds the work marker or the index file `indexName`.
// Links are removed, never followed. True when nothing is left.
bool RemoveOwnedTree(const std::string& parent, const std::string& folder,
                     const std::string& indexName);

}  // namespace vdbackup
