#include "helper/orv_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "dev/dev.h"
#include "helper/system_probes.h"
#include "simmac/machine_root.h"
#include "syslog/syslog.h"

using namespace orvact;

namespace {

// The callback of the last initialisation, and the last percent it was
// given since the engine last began a run; set and called on the engine
// queue only.
OrvEngine::ProgressCallback g_progress;
int g_lastPercent = -1;

// Only a rise reaches the callback: the engine repeats an unchanged
// percent every second, ends a run with its 100 twice, and a step may
// report below where the run already was.
uint32_t progressSetPercent(void*, uint32_t bar, uint32_t percent) {
    const int p = int(std::min<uint32_t>(percent, 100));
    if (bar == 0 && g_progress && p > g_lastPercent) {
        g_lastPercent = p;
        g_progress(p);
    }
    return 0;
}

// The engine's running text and stage comments: trace lines, on standard
// error, which leaves standard output to the progress lines. A text brings
// its own line end or gets one; an empty one is no line.
void printTrace(const char* text) {
    if (text == nullptr) {
        return;
    }
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) {
        --n;
    }
    if (n == 0) {
        return;
    }
    std::fprintf(stderr, "%.*s\n", int(n), text);
    std::fflush(stderr);
}

uint32_t progressSetComment(void*, uint32_t, uint32_t, const char* text) {
    printTrace(text);
    return 0;
}

uint32_t progressTeletype(void*, uint32_t, uint32_t, const char* text, int) {
    printTrace(text);
    return 0;
}

}  // namespace

void resetProgress() {
    g_lastPercent = -1;
}

uint8_t probeProtectedAccess() {
    const uint64_t version = systemVersion();
    if (compareVersions(version, packVersion(10, 15)) < 0) {
        return 0;
    }
    if (compareVersions(version, packVersion(14, 4)) < 0) {
        static std::once_flag once;
        static uint8_t refused = 0;
        std::call_once(once, [] {
            const std::string path =
                plat::simmac::HostPath("/Library/Application Support/com.apple.TCC");
            std::vector<char> value;
            ssize_t n;
            for (;;) {
                n = plat::getxattr(path.c_str(), "com.apple.rootless", nullptr, 0, 0, 0);
                if (n < 0) {
                    break;
                }
                value.resize(size_t(n) + 1);
                n = plat::getxattr(path.c_str(), "com.apple.rootless", value.data(), value.size(),
                                   0, 0);
                if (n >= 0 || errno != ERANGE) {
                    break;
                }
            }
            refused = n < 0 && errno == EPERM ? 1 : 0;
        });
        return refused;
    }
    const std::string path =
        plat::simmac::HostPath("/System/Volumes/Preboot/com.apple.security.cryptexd");
    int fd = plat::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        plat::close(fd);
        return 0;
    }
    return errno == EPERM ? 1 : 0;
}

const PROGRESS_FUNCTIONS& helperProgressFunctions() {
    static const PROGRESS_FUNCTIONS table = [] {
        PROGRESS_FUNCTIONS t{};
        t.SetPersent = &progressSetPercent;
        t.SetComment = &progressSetComment;
        t.Teletype = &progressTeletype;
        return t;
    }();
    return table;
}

OrvEngine& OrvEngine::instance() {
    static auto* engine = new OrvEngine;
    return *engine;
}

OrvEngine::OrvEngine()
    : queue_(plat::dispatch_queue_create("com.veridan-software.orv-engine",
                                         plat::DISPATCH_QUEUE_SERIAL)) {}

void OrvEngine::act(uint64_t handle, uint32_t code, void* record, uint64_t length) {
    uint32_t r = stubAct(handle, code, record, length);
    if (r != 0) {
        throw OrvErrorException{int32_t(code), int32_t(r)};
    }
}

void OrvEngine::actOnStep(uint32_t code, void* record, uint64_t length) {
    act(step_, code, record, length);
}

void OrvEngine::openStep() {
    uint64_t handle = step_;
    actOnStep(kActOpenStep, &handle, sizeof handle);
    step_ = handle;
}

void OrvEngine::applyStep() {
    resetProgress();
    actOnStep(kActApplySteps, &step_, sizeof step_);
}

std::string OrvEngine::resultText(uint32_t code) {
    const char* text = nullptr;
    if (stubAct(0, kActErrorText, &text, code) != 0 || text == nullptr) {
        return "(null)";
    }
    return text;
}

namespace {

// The engine keeps "layout.ini", "restart.log" and its archive folder in
// the working directory, from its first call on: that is the data folder,
// never the caller's.
std::string EnterDataFolder() {
    const std::string data = plat::simmac::HostPath(kHelperDataFolder);
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    if (::chdir(data.c_str()) != 0) {
        plat::syslog(plat::LOG_CRIT, "Cannot enter the data folder %s: %s", data.c_str(),
                     std::strerror(errno));
        throw OrvErrorException{0, int32_t(kCannotOpen)};
    }
    return data;
}

}  // namespace

void OrvEngine::open() {
    const std::string data = EnterDataFolder();
    StubInitParams params;
    params.set_text(StubInitParams::kDataFolder, data);
    // The start may finish an interrupted operation, a run of its own.
    resetProgress();
    stubInit(0x400, params.raw);
    step_ = 0;
    t_Layout__ settings;
    if (stubAct(0, kActReadSettings, settings.raw, sizeof settings.raw) != 0) {
        return;
    }
    if (settings.u8(t_Layout__::kAggregateLogs) != 1) {
        settings.set_u8(t_Layout__::kAggregateLogs, 1);
        stubAct(step_, kActSaveSettings, settings.raw, sizeof settings.raw);
    }
}

std::vector<uint64_t> OrvEngine::computerDisks() {
    PCHandle__ pc;
    actOnStep(kActComputerDisks, pc.raw, sizeof pc.raw);
    // A count beyond what the record holds reads no further than its end.
    size_t count = std::min<size_t>(pc.u8(PCHandle__::kCount), PCHandle__::kMaxDisks);
    std::vector<uint64_t> disks;
    for (size_t i = 0; i < count; ++i) {
        disks.push_back(pc.u64(PCHandle__::Disk(i)));
    }
    return disks;
}

void OrvEngine::initialize(ProgressCallback progress, Completion completion) {
    plat::dispatch_async(queue_, [this, progress = std::move(progress),
                                  completion = std::move(completion)]() mutable {
        uint32_t result = 0;
        if (step_ != 0) {
            stubDone();
            step_ = 0;
        }
        g_progress = std::move(progress);
        resetProgress();
        protectedAccess_ = probeProtectedAccess();
        try {
            // Nothing reaches the engine before it can start in its folder.
            EnterDataFolder();
        } catch (const OrvErrorException& e) {
            plat::dispatch_async(plat::dispatch_get_main_queue(),
                                 [completion = std::move(completion), code = uint32_t(e.code)] {
                                     completion(code);
                                 });
            return;
        }
        try {
            PROGRESS_FUNCTIONS table = helperProgressFunctions();
            actOnStep(kActProgressFunctions, &table, sizeof table);
            open();
            scanDisks(computerDisks());
            uint64_t handle = 0;
            actOnStep(kActOpenStep, &handle, sizeof handle);
            step_ = handle;
        } catch (const OrvErrorException& e) {
            stubAct(step_, kActFlushLogs, nullptr, 0);
            result = uint32_t(e.code);
        }
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [completion = std::move(completion), result] { completion(result); });
    });
}

_DISK_INFO OrvEngine::diskInfo(uint64_t disk) {
    _DISK_INFO info;
    info.set_u64(_DISK_INFO::kHandle, disk);
    actOnStep(kActDiskInfo, info.raw, sizeof info.raw);
    return info;
}

_PARTITION_INFO OrvEngine::partitionInfo(uint64_t partition, bool withWindows) {
    _PARTITION_INFO info;
    info.set_u64(_PARTITION_INFO::kHandle, partition);
    actOnStep(kActPartitionInfo, info.raw, sizeof info.raw);
    if (withWindows) {
        actOnStep(kActWindowsFlags, info.raw, sizeof info.raw);
    }
    return info;
}

_PART_FIND_INFO OrvEngine::findPartition(uint64_t disk, int32_t number) {
    _PART_FIND_INFO find;
    find.set_u32(_PART_FIND_INFO::kPrimary, 1);
    find.set_u32(_PART_FIND_INFO::kNumber, uint32_t(number));
    find.set_u64(_PART_FIND_INFO::kDisk, disk);
    find.set_u8(_PART_FIND_INFO::kFlags, kFindHelperFlags);
    actOnStep(kActFindPartition, find.raw, sizeof find.raw);
    return find;
}

_REDISTRIBUTE_INFO OrvEngine::redistributionInfo(uint64_t partition) {
    _REDISTRIBUTE_INFO info;
    info.set_u64(_REDISTRIBUTE_INFO::kHandle, partition);
    actOnStep(kActRedistributionInfo, info.raw, sizeof info.raw);
    return info;
}

ObjID_tag OrvEngine::objectId(uint64_t handle) {
    _OBJ_ID_QUERY query;
    query.set_u64(_OBJ_ID_QUERY::kHandle, handle);
    actOnStep(kActObjectId, query.raw, sizeof query.raw);
    ObjID_tag id;
    std::memcpy(id.data(), query.at(_OBJ_ID_QUERY::kId), id.size());
    return id;
}

uint64_t OrvEngine::objectById(const ObjID_tag& id) {
    _OBJ_ID_QUERY query;
    query.set_bytes(_OBJ_ID_QUERY::kId, id.data());
    actOnStep(kActObjectById, query.raw, sizeof query.raw);
    return query.u64(_OBJ_ID_QUERY::kHandle);
}

void OrvEngine::redistribute(uint64_t partition, uint64_t sectors) {
    _REDISTRIBUTE_INFO info;
    info.set_u64(_REDISTRIBUTE_INFO::kHandle, partition);
    info.set_u64(_REDISTRIBUTE_INFO::kNewSectors, sectors);
    actOnStep(kActRedistribute, info.raw, _REDISTRIBUTE_INFO::kRedistributeSize);
}

void OrvEngine::fixFileSystem(uint64_t partition) {
    _OBJ_CHECK_INFO check;
    check.set_u64(_OBJ_CHECK_INFO::kHandle, partition);
    check.set_u8(_OBJ_CHECK_INFO::kFlagsByte, kCheckFix);
    actOnStep(kActFixFileSystem, check.raw, sizeof check.raw);
}

uint64_t OrvEngine::diskHandle(uint32_t number) {
    _DISK_HANDLE_INFO info;
    info.set_u32(_DISK_HANDLE_INFO::kDiskNumber, number);
    actOnStep(kActDiskHandle, info.raw, sizeof info.raw);
    return info.u64(_DISK_HANDLE_INFO::kHandle);
}

// Acts 340 and 332 read only the disk's handle of a disk record.
void OrvEngine::diskAct(uint32_t code, uint64_t disk) {
    _DISK_INFO info;
    info.set_u64(_DISK_INFO::kHandle, disk);
    actOnStep(code, info.raw, sizeof info.raw);
}

void OrvEngine::deleteAllPartitions(uint64_t disk) {
    diskAct(kActDeleteAllPartitions, disk);
}

void OrvEngine::convertToGpt(uint64_t disk) {
    diskAct(kActConvertToGpt, disk);
}

_DISK_INFO OrvEngine::findDisk(const std::string& bsdName) {
    for (uint64_t disk : computerDisks()) {
        _DISK_INFO info = diskInfo(disk);
        if (info.text(_DISK_INFO::kBsdName) == bsdName) {
            return info;
        }
    }
    throw OrvErrorException{0, int32_t(kObjectNotFound)};
}
