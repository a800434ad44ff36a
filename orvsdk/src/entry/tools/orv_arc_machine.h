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
#include "entry/arc/arc_stage.h"

class CArchive;
class CBaseObj;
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

// Act 274 over a backup record made by BackupRecord, the source named by
// its handle: with `plan` in virtual mode only, checked and planned with
// nothing written; else written, beside the target until whole.
uint32_t BackupAct(std::vector<uint8_t>* record, CBaseObj* source, bool plan);
// Appends the base archive's path to a backup record and makes it an
// increment on that base.
void SetBackupBase(std::vector<uint8_t>* record, const std::string& base);

// A restore record (acts 272, 273, 294) naming the archive file by its
// reference, onto `target` (a handle, 0 for none).
std::vector<uint8_t> RestoreRecord(const std::string& archive, const std::string& password,
                                   uint64_t target);
// A get-handle record (act 312) naming the archive file.
std::vector<uint8_t> ArchiveNameRecord(const std::string& archive, const std::string& password);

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

using arcstage::ArchiveFiles;
using arcstage::PartitionArchivesOf;
using arcstage::RecordRow;
using arcstage::StagedBackup;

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
