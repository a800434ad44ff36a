// What the orv_arc commands over a simulated Mac share: the engine started
// on the machine SIMMAC_ROOT names, its disks and partitions by BSD name,
// and the reporting of a failed step.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/imgref.h"

class CArchive;
class CDisk;
class CModelRoot;
class CNewArchive;
class CPartition;

namespace orvarc {

// Longer keys would be cut to what the cipher uses: refused instead.
constexpr size_t kMaxPassword = 13;

// Prints the step's failure with the code's text; the exit status 1.
int Failed(const char* what, uint32_t code);
// "diskN" alone: true with the disk number.
bool DiskNumber(const char* name, unsigned* number);
// `path` made absolute against the working folder.
std::string Absolute(const std::string& path);
// An option's unsigned number in `base` (0: 0x and 0 prefixes read too);
// false for a sign, a leading space, trailing text or overflow.
bool ArgNumber(const char* text, int base, uint64_t* out);

struct RefFree {
    void operator()(imgref_* r) const { std::free(r); }
};

// The backup record of an archive path: flags, level, split size (0: one
// volume), password and the exclude masks behind it.
std::vector<uint8_t> BackupRecord(const std::string& archive, uint32_t flags, uint32_t level,
                                  uint64_t splitBytes, const std::string& password,
                                  const std::vector<std::string>& excludes = {});

// An archive object over a file named on the command line; not opened.
class ArchiveFile {
public:
    ArchiveFile(CModelRoot* manager, const std::string& path, const std::string& password);
    ~ArchiveFile();
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    // 0, or why the object could not be made.
    uint32_t Result() const { return m_result; }
    CNewArchive* Get() const { return m_archive.get(); }
    // The path made absolute.
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::unique_ptr<CNewArchive> m_archive;
    uint32_t m_result = 0;
};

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

// The engine on the simulated machine, writes enabled, for one command; its
// data folder is the machine's run/orv_arc.
class MachineRun {
public:
    MachineRun() = default;
    MachineRun(const MachineRun&) = delete;
    MachineRun& operator=(const MachineRun&) = delete;
    ~MachineRun() { Stop(); }

    bool Start();
    void Stop();
    CModelRoot* Manager() const;
    // "diskN": the disk N, or null with a message.
    CDisk* Disk(const char* name);
    // "diskNsM": the disk N's partition with the device number M, or null
    // with a message.
    CPartition* Partition(const std::string& bsd);

private:
    bool m_started = false;
};

}  // namespace orvarc
