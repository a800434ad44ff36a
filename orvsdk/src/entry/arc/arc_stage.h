// A backup written beside its target and moved into place only when whole,
// so that one cut at any write leaves the archive that was there before;
// and the files a sector archive is made of on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CArchive;
class CPartition;

namespace arcstage {

// The files of the archive at `path` as they are now: its volumes (split
// parts named by the archive's rule, each a "VImg" volume), its ".vfm",
// ".vfi" and ".vem" companions and, with `children`, those of the archives
// it refers to (a disk archive's partition and free-space archives, as
// found beside it). Empty for an archive that is not there.
std::vector<std::string> ArchiveFiles(const std::string& path, bool children);

// A backup written into a folder beside its target (TARGET.partial.RUN, one
// per run) and moved beside it only when whole, so that a backup cut at any
// write leaves the archive that was there before. The engine names split
// parts and child archives after the file it writes, so that the staged
// family has the names it takes beside the target; readers look for them
// where they were written, then beside the first volume or the parent.
class StagedBackup {
public:
    explicit StagedBackup(const std::string& target);
    StagedBackup(const StagedBackup&) = delete;
    StagedBackup& operator=(const StagedBackup&) = delete;

    // Clears what earlier runs left (see Prepare's body) and makes the
    // folder; false with a message.
    bool Prepare();
    const std::string& Target() const { return m_target; }
    // Where the backup writes its first volume.
    const std::string& Written() const { return m_written; }
    // Files of the archive now at the target (ArchiveFiles, listed before
    // the backup); those the new archive does not write again are removed
    // once it is in place.
    void SetOldFiles(std::vector<std::string> files) { m_old = std::move(files); }
    // Flushes every staged file, then moves them beside the target: with
    // `mainFirst` the main file, its companions, then the rest (a split
    // archive's first volume finds further volumes where they were written
    // until they stand beside it); else the rest first, then the main file
    // and its companions (a disk archive takes its name only once its
    // children are in place, as it looks for them beside itself). Files of
    // the earlier archive that were not written again are removed last.
    // The files moved, main file first; false with a message.
    bool Commit(bool mainFirst, std::vector<std::string>* moved);
    // Removes what was staged.
    void Discard();

private:
    std::string m_target;
    std::string m_folder;
    std::string m_written;
    std::vector<std::string> m_old;
};

// The partition archives a disk archive's header refers to, in the order
// of the partitions on the disk (logical ones included): each beside the
// disk archive when it is there (where the engine looks first), else where
// the reference says. Empty for an archive that is no disk archive.
std::vector<std::string> PartitionArchivesOf(const std::string& diskArchive);

// The archive directory's row of an archive written elsewhere and moved to
// `path`: named by the place it took. `source` is the partition backed up,
// or null to keep the row's source columns.
uint32_t RecordRow(CArchive* archive, const std::string& path, CPartition* source);

}  // namespace arcstage
