/*
 * Connects the orv_arc commands to the engine's model of a simulated machine. MachineRun starts
 * the engine in a folder under SIMMAC_ROOT, switches writes on and finds disks and partitions by
 * name. The record functions pack a command's arguments into flat byte buffers, with fields at
 * fixed offsets and variable texts behind them; BackupAct runs or plans a backup from such a
 * buffer. Start has to succeed before objects are looked up or a backup is run, and Stop undoes
 * its settings and ends the engine.
 */
#include "entry/tools/orv_arc_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "runtime/error_text.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"

namespace orvarc {

int Failed(const char* what, uint32_t code) {
    std::fprintf(stderr, "orv_arc: %s: 0x%X (%s)\n", what, code,
                 getErrorDescription(int32_t(code)));
    return 1;
}

// A trailing character would make a second conversion, so disk2 yields 1 and passes while disk2s1
// yields 2 and fails. The number may be written even when the result is false.
bool DiskNumber(const char* name, unsigned* number) {
    char tail = 0;
    return name != nullptr && std::sscanf(name, "disk%u%c", number, &tail) == 1;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char here[PATH_MAX];
    return ::getcwd(here, sizeof here) != nullptr ? std::string(here) + "/" + path : path;
}

std::vector<uint8_t> BackupRecord(const std::string& archive, uint32_t flags, uint32_t level,
                                  uint64_t splitBytes, const std::string& password,
                                  const std::vector<std::string>& excludes) {
    std::vector<uint8_t> record(_BACKUP_INFO::kOffArchive + archive.size() + 1, 0);
    std::memcpy(record.data() + _BACKUP_INFO::kOffArchive, archive.c_str(), archive.size() + 1);
    uint32_t excludeAt = 0, excludeLength = 0;
    // The masks go behind the archive path as zero-terminated strings closed by one more zero,
    // which the length counts: *.tmp and a take 6 + 2 + 1 = 9 bytes. Without masks, offset and
    // length both stay 0.
    if (!excludes.empty()) {
        excludeAt = uint32_t(record.size());
        for (const std::string& mask : excludes) {
            record.insert(record.end(), mask.begin(), mask.end());
            record.push_back(0);
        }
        record.push_back(0);
        excludeLength = uint32_t(record.size() - excludeAt);
    }
    auto put32 = [&record](size_t at, uint32_t v) { std::memcpy(&record[at], &v, 4); };
    put32(_BACKUP_INFO::kOffRecordLength, uint32_t(record.size()));
    put32(_BACKUP_INFO::kOffBackupFlags, flags);
    put32(_BACKUP_INFO::kOffCompressionLevel, level);
    // The split size is kept in whole MiB, rounded down: 1572864 bytes become 1. A size of 0 is
    // stored as 0xFFFFFFFF.
    put32(_BACKUP_INFO::kOffSplitSize,
          splitBytes == 0 ? 0xFFFFFFFF : uint32_t(splitBytes / 1048576));
    std::memcpy(&record[_BACKUP_INFO::kOffPassword], password.c_str(),
                std::min(password.size(), size_t(kMaxPassword)));
    put32(_BACKUP_INFO::kOffExcludeOffset, excludeAt);
    put32(_BACKUP_INFO::kOffExcludeOffset + 4, excludeLength);
    return record;
}

// Runs the backup of source at once, or with plan only has it checked. The immediate act names the
// source by handle, the plan by object ID, so each path fills its own field of the record.
uint32_t BackupAct(std::vector<uint8_t>* record, CBaseObj* source, bool plan) {
    CStubMan* man = CStubMan::m_pMan;
    if (man == nullptr || source == nullptr) {
        return api::kEngNoStubManager;
    }
    if (!plan) {
        const uint64_t handle = source->GetHandle();
        std::memcpy(record->data() + _BACKUP_INFO::kOffSourceHandle, &handle, 8);
        return stubAct(0, orv::kActBackup, record->data(), record->size());
    }
    // A step of its own, in virtual mode: the act is checked and queued
    // there, and the step goes with its queue.
    ObjID_tag id{};
    if (const uint32_t r = man->GetObjID(source, &id); r != 0) {
        return r;
    }
    std::memcpy(record->data() + _BACKUP_INFO::kOffSourceId, &id, sizeof id);
    void* out = nullptr;
    if (const uint32_t r = man->OpenStep(&out); r != 0) {
        return r;
    }
    auto* step = static_cast<CStubMan*>(out);
    const uint32_t writes = CBaseObj::m_writeEnable;
    // m_writeEnable is shared by the process and MachineRun::Start sets it to 1, so it is cleared
    // just for this call. The result is held in r so that the old value is put back and the step
    // closed on failure too.
    CBaseObj::m_writeEnable = 0;
    const uint32_t r = step->ActCodes(orv::kActBackup, record->data(), record->size());
    CBaseObj::m_writeEnable = writes;
    step->CloseStep(nullptr);
    return r;
}

// Call it on a finished BackupRecord. The base path goes at the very end, so the offsets already
// stored stay right: with a record of 2000 bytes, /a/b.x gets offset 2000 and the length becomes
// 2007. Other flags are kept.
void SetBackupBase(std::vector<uint8_t>* record, const std::string& base) {
    const uint32_t at = uint32_t(record->size());
    record->insert(record->end(), base.begin(), base.end());
    record->push_back(0);
    auto put32 = [record](size_t off, uint32_t v) { std::memcpy(record->data() + off, &v, 4); };
    uint32_t flags = 0;
    std::memcpy(&flags, record->data() + _BACKUP_INFO::kOffBackupFlags, 4);
    put32(_BACKUP_INFO::kOffBackupFlags, flags | kBackupIncremental);
    put32(_BACKUP_INFO::kOffBaseArchivePathOffset, at);
    put32(_BACKUP_INFO::kOffRecordLength, uint32_t(record->size()));
}

// Returns an empty record when the reference cannot be made, so check for that before use.
std::vector<uint8_t> RestoreRecord(const std::string& archive, const std::string& password,
                                   uint64_t target) {
    std::unique_ptr<imgref_, RefFree> ref(
        CreateEmptyRef3("", Absolute(archive).c_str(), ARCHIV_GUID{}, 0, nullptr));
    if (ref == nullptr) {
        return {};
    }
    // Has to be set before the copy below, since the record carries the reference's bytes, not a
    // pointer.
    ref->media = kRefLocFile;
    std::vector<uint8_t> r(_RESTORE_INFO::kOffArchiveRef + ref->length, 0);
    std::memcpy(r.data() + _RESTORE_INFO::kOffArchiveRef, ref.get(), ref->length);
    const uint32_t length = uint32_t(r.size());
    std::memcpy(r.data() + _RESTORE_INFO::kOffRecordLength, &length, 4);
    std::memcpy(r.data() + _RESTORE_INFO::kOffTargetHandle, &target, 8);
    std::memcpy(r.data() + _RESTORE_INFO::kOffPassword, password.c_str(),
                std::min(password.size(), size_t(kMaxPassword)));
    return r;
}

std::vector<uint8_t> ArchiveNameRecord(const std::string& archive, const std::string& password) {
    const std::string name = Absolute(archive);
    // An empty index name, then the archive file's.
    std::vector<uint8_t> r(_GET_ARC_HANDLE_INFO::kOffNames + 1 + name.size() + 1, 0);
    std::memcpy(r.data() + _GET_ARC_HANDLE_INFO::kOffNames + 1, name.c_str(), name.size());
    const uint32_t length = uint32_t(r.size());
    std::memcpy(r.data() + _GET_ARC_HANDLE_INFO::kOffRecordLength, &length, 4);
    std::memcpy(r.data() + _GET_ARC_HANDLE_INFO::kOffPassword, password.c_str(),
                std::min(password.size(), size_t(kMaxPassword)));
    return r;
}

ArchiveFile::ArchiveFile(CModelRoot* manager, const std::string& path, const std::string& password)
    : m_path(Absolute(path)) {
    m_archive = std::make_unique<CNewArchive>(manager);
    std::unique_ptr<imgref_, RefFree> ref(CreateEmptyRef3("", m_path.c_str(), 0, 0, nullptr));
    m_result = ref == nullptr
                   ? api::kEngNoMemory
                   : m_archive->Create(nullptr, ref.get(),
                                       password.empty() ? nullptr : password.c_str(), nullptr);
}

ArchiveFile::~ArchiveFile() {
    if (m_archive) {
        m_archive->Close(1);
    }
}

// Takes a number only if the whole text is used; out is untouched on failure. The first character
// must be a decimal digit, because strtoull would also take blanks and a sign and turn -1 into a
// huge value. In base 16 this means 0xff passes and ff does not.
bool ArgNumber(const char* text, int base, uint64_t* out) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

bool MachineRun::Start() {
    const char* root = std::getenv("SIMMAC_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr, "orv_arc: SIMMAC_ROOT names no simulated Mac\n");
        return false;
    }
    const std::string data = std::string(root) + "/run/orv_arc";
    // Only the last folder is made, so run must exist under the root; a folder left from before is
    // fine.
    if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "orv_arc: cannot make %s\n", data.c_str());
        return false;
    }
    _STUB_INIT_PARAMS params{};
    if (data.size() >= sizeof params.dataDirectory) {
        std::fprintf(stderr, "orv_arc: the machine's path is too long\n");
        return false;
    }
    std::memcpy(params.dataDirectory, data.c_str(), data.size());
    if (const uint32_t r = stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params); r != 0) {
        Failed("engine start", r);
        return false;
    }
    m_started = true;
    if (CStubMan::m_pMan == nullptr) {
        std::fprintf(stderr, "orv_arc: the engine has no disk model\n");
        return false;
    }
    CBaseObj::m_writeEnable = 1;
    ++CBaseObj::m_lockEnable;
    return true;
}

void MachineRun::Stop() {
    if (m_started) {
        --CBaseObj::m_lockEnable;
        CBaseObj::m_writeEnable = 0;
        stubDone();
        m_started = false;
    }
}

CModelRoot* MachineRun::Manager() const {
    return CStubMan::m_pMan;
}

// Call it only after a successful Start, which is where the manager is checked not to be null.
CDisk* MachineRun::Disk(const char* name) {
    unsigned number = 0;
    CDisk* disk =
        DiskNumber(name, &number) ? Manager()->GetComputer()->GetDiskByNumber(number) : nullptr;
    if (disk == nullptr) {
        std::fprintf(stderr, "orv_arc: %s: no such disk\n", name);
    }
    return disk;
}

CPartition* MachineRun::Partition(const std::string& bsd) {
    unsigned disk = 0, slice = 0;
    char tail = 0;
    // Exactly two conversions are wanted: disk0s1 gives 2, disk0 gives 1 and disk0s1x gives 3.
    if (std::sscanf(bsd.c_str(), "disk%us%u%c", &disk, &slice, &tail) != 2 || slice == 0) {
        std::fprintf(stderr, "orv_arc: %s: not a partition name (diskNsM)\n", bsd.c_str());
        return nullptr;
    }
    CDisk* d = Manager()->GetComputer()->GetDiskByNumber(disk);
    // A missing disk gives an empty walk and so ends in the same message as a missing partition.
    for (CPartition* p = d != nullptr ? d->GetFirstNotFreePartitionEx() : nullptr; p != nullptr;
         p = d->GetNextNotFreePartitionEx(p)) {
        if (!p->IsExtended() && p->GetLinuxNumber() == slice) {
            return p;
        }
    }
    std::fprintf(stderr, "orv_arc: %s: no such partition\n", bsd.c_str());
    return nullptr;
}

}  // namespace orvarc
