// What export, boot test and conversion share: the refusal by the
// archive's information, a progress run, the drives connected for one run
// and the folders this program makes and alone removes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orv/acts.h"

class CDisk;
class CLogFile;
class CStubMan;
struct _PROGRESS_OPERATION_LIST;
namespace VD_Arc {
struct VDArc;
struct VDArcListItem;
}  // namespace VD_Arc

namespace VD_ArcSuppOp {

inline constexpr uint32_t kAllowExportBit = 1u << 1;
inline constexpr uint32_t kAllowBootTestBit = 1u << 11;
inline constexpr uint32_t kAllowConvertBit = 1u << 17;

// 0 when the archive's information allows the operation (`allowBit`) or
// cannot be read; else the refusal in the engine's order, `ownCode` last.
// With `windows` an allowed archive must also hold a Windows (0x11149 and
// the message line otherwise).
uint32_t ArchiveRefusal(CStubMan* manager, VD_Arc::VDArcListItem* archive, uint32_t allowBit,
                        uint32_t ownCode, CLogFile* log, bool windows = false,
                        uint32_t* windowsVersion = nullptr);

// The progress of one act for the run (nothing for act 0).
class ProgressRun {
public:
    ProgressRun(CStubMan* manager, uint32_t act);
    ProgressRun(const ProgressRun&) = delete;
    ProgressRun& operator=(const ProgressRun&) = delete;
    ~ProgressRun() { Close(0); }
    void Close(uint32_t result);

private:
    CStubMan* m_manager;
    uint32_t m_act;
    bool m_open = false;
    bool m_created = false;
    bool m_enabled = false;
    bool m_marked = false;
    _PROGRESS_OPERATION_LIST* m_list = nullptr;
};

// Drives connected to the model for one run; disconnected at the latest
// when it ends.
class ConnectedDrives {
public:
    explicit ConnectedDrives(CStubMan* manager) : m_manager(manager) {}
    ConnectedDrives(const ConnectedDrives&) = delete;
    ConnectedDrives& operator=(const ConnectedDrives&) = delete;
    ~ConnectedDrives() { Disconnect(); }
    uint32_t Connect(const std::vector<_VIRTUAL_DRIVE_LOCATOR>& locators, uint32_t openFlags,
                     const char* password, CLogFile* log, bool finalEmptyLine, bool logEachDrive);
    const std::vector<CDisk*>& Disks() const { return m_disks; }
    uint32_t Disconnect();

private:
    CStubMan* m_manager;
    std::vector<CDisk*> m_disks;
};

// A name a folder or file may take below a chosen folder: not empty, not
// "." or "..", no separators, no control characters, nothing Windows
// refuses.
bool SafeItemName(const char* name);

// The folder of a locator's path (up to its last separator, without it).
std::string FolderOf(const char* path);

// A drive path of a machine description inside the machine folder: a bare
// name lies in the folder, an absolute path must lie below it, and no
// component may be empty, "." or "..".
bool DrivePathInFolder(const std::string& folder, const std::string& given, std::string* path);

// A folder of this program's own below `parent`: made (with its marker)
// when missing, emptied and made again when the marker is there, refused
// with 0x12048 when something else is there. Plain host paths only.
uint32_t MakeOwnFolder(const std::string& folder);
// Marks a folder this run has just made (through the backup) as its own.
uint32_t MarkOwnFolder(const std::string& folder);
// Removes the folder only when it carries the marker; 0 when nothing
// is there.
uint32_t RemoveOwnFolder(const std::string& folder);

}  // namespace VD_ArcSuppOp

namespace VD_ArcSuppOp {

// A disk device of a machine description: its number among the devices,
// its file path and its capacity in bytes.
struct MachineDisk {
    uint32_t device = 0;
    std::string path;
    uint64_t capacity = 0;
};

// The disk devices of a machine description of `length` bytes (the
// 32-byte header, then the devices and strings its offsets name). 0x10060
// for a description whose offsets, counts or strings leave it, and (with
// their error lines) for a disk device without a path or no disk device.
uint32_t MachineDisks(const uint8_t* description, size_t length, std::vector<MachineDisk>* disks,
                      CLogFile* log);

// The Windows adjustment record for a virtual machine: act 809 answers
// for the description, and the record carries its answer and the target
// code. The error line is logged on failure.
uint32_t MachineAdjustInfo(CStubMan* manager, uint32_t application, uint32_t version,
                           uint32_t format, const uint8_t* description, size_t length,
                           _ADJUST_OS_INFO* out, CLogFile* log);

// Writes the machine's configuration into `folder` (a locator of the
// folder; "/" is added to its path): 0 and the written file's path.
uint32_t WriteMachineConfig(CStubMan* manager, uint32_t configFlags, uint32_t application,
                            uint32_t version, uint32_t format, const _STUB_FILE_INFO& folder,
                            const uint8_t* description, size_t length, bool bootTest,
                            std::string* written, CLogFile* log);

}  // namespace VD_ArcSuppOp

namespace VD_ArcSuppOp {

// What a hypervisor's machine is made of: its drive format, the codes of
// the configuration writer and its disk controller device.
struct MachineHypervisor {
    uint32_t type, format, application, version, configFormat, controllerType;
};
// 3 VMware, 8 Hyper-V; null for any other.
const MachineHypervisor* MachineHypervisorOf(uint32_t type);
// The machine's operating-system code of a Windows version value.
uint32_t OsCodeOf(uint32_t windowsVersion);

struct MachineDrive {
    std::string path;
    uint64_t size = 0;
};
// A machine description: the controller, one disk per drive, a processor
// and 768 MB of memory; with `lengthFirst` its first word holds its length.
std::vector<uint8_t> BuildMachineDescription(const MachineHypervisor& h, uint32_t osCode, bool uefi,
                                             const std::vector<MachineDrive>& drives,
                                             const std::string& name, bool lengthFirst);

}  // namespace VD_ArcSuppOp

namespace VD_ArcSuppOp {

// The archive's lock, held while an export, boot test or conversion reads
// its chain: a merge or delete meanwhile is refused with 0x1202F. A run
// inside another of this process on the same archive (the export of a
// boot test) shares the outer one's lock.
class ArchiveUse {
public:
    ArchiveUse() = default;
    ArchiveUse(const ArchiveUse&) = delete;
    ArchiveUse& operator=(const ArchiveUse&) = delete;
    ~ArchiveUse() { Release(); }
    // 0, or the refusal of the lock.
    uint32_t Take(VD_Arc::VDArcListItem* archive, CLogFile* log);
    void Release();
    // Whether a run of this process holds the archive already.
    static bool HeldHere(const VD_Arc::VDArcListItem* archive);

private:
    uint64_t m_key = 0;
    std::string m_index;
    bool m_taken = false;
    bool m_counted = false;
};

}  // namespace VD_ArcSuppOp

namespace VD_ArcSuppOp {

// The boot test's differencing images over the archive's drives of
// `testDisks` (archive disk indexes, in machine order) in `into`, named by
// the archive naming rule in that order; each drive with its disk's size.
uint32_t MakeDiffDrives(CStubMan* manager, const VD_Arc::VDArc* arc, const _STUB_FILE_INFO& index,
                        const char* password, const std::string& into,
                        const std::vector<uint32_t>& testDisks,
                        const std::vector<uint64_t>& testSizes, std::vector<MachineDrive>* out,
                        CLogFile* log);

}  // namespace VD_ArcSuppOp
