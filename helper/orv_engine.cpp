/*
 * Drives the disk engine by sending numbered acts with raw records through stubAct and turning
 * non-zero results into OrvErrorException. initialize and setBootable move their work to one
 * serial queue and report back on the main queue. The other methods run where they are called, so
 * callers that touch the step handle or the progress state must already be on that queue. A
 * session runs from open to stubDone, and m_step holds the handle of its open step, or 0 when
 * there is none. Percent and text callbacks come back from the engine through a function table
 * handed over before the session opens.
 */
#include "helper/orv_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <vector>

#include "dev/dev.h"
#include "helper/boot_selection.h"
#include "helper/system_probes.h"
#include "simmac/machine_root.h"
#include "syslog/syslog.h"

using orv::Le;
using orvact::kCannotOpen;
using orvact::kObjectNotFound;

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
    // The cap comes before the cast, so a huge unsigned value becomes 100 and not a negative int.
    const int p = int(std::min<uint32_t>(percent, 100));
    // Reports of 10, 10, 8 and 12 on bar 0 pass on 10 and 12 only; other bars are ignored.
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
    // "done\r\n" is cut to "done", and a text of line ends alone shrinks to nothing and prints no
    // line.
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

// The value has to be below 0, or the opening 0 percent of a run would not count as a rise.
void resetProgress() {
    g_lastPercent = -1;
}

OrvEngine::ProgressCallback currentProgress() {
    return g_progress;
}

// Returns the callback that was in place, so a caller can put it back later. The last percent is
// left alone; a new run needs resetProgress as well.
OrvEngine::ProgressCallback exchangeProgress(OrvEngine::ProgressCallback next) {
    std::swap(g_progress, next);
    return next;
}

// Returns 1 only when the system refuses a probe with EPERM; any other error, such as a missing
// file, counts as 0. Systems before 10.15 are not probed, those from 10.15 up to but not including
// 14.4 are asked for an extended attribute, and later ones for a file to open.
uint8_t probeProtectedAccess() {
    const uint64_t version = systemVersion();
    if (compareVersions(version, packVersion(10, 15)) < 0) {
        return 0;
    }
    if (compareVersions(version, packVersion(14, 4)) < 0) {
        // This answer is kept for the life of the process, while the file probe further down is
        // repeated on each call.
        static std::once_flag once;
        static uint8_t refused = 0;
        std::call_once(once, [] {
            const std::string path =
                plat::simmac::HostPath("/Library/Application Support/com.apple.TCC");
            std::vector<char> value;
            ssize_t n;
            // The first call asks for the size and the second reads the value. ERANGE means that
            // the attribute grew between the two, so the size is asked for again.
            for (;;) {
                n = plat::getxattr(path.c_str(), "com.apple.rootless", nullptr, 0, 0, 0);
                if (n < 0) {
                    break;
                }
                // The spare byte keeps the buffer from being empty: a size of 0 would make the
                // second call another size query instead of a read.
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
    // Entries that are not set here stay null.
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
    // Allocated once and never destroyed, so blocks still on the queue at exit do not meet a dead
    // engine.
    static auto* engine = new OrvEngine;
    return *engine;
}

OrvEngine::OrvEngine()
    : m_queue(plat::dispatch_queue_create("com.veridan-software.orv-engine",
                                          plat::DISPATCH_QUEUE_SERIAL)) {}

// The exception carries the act's number first and the engine's result second; errors raised
// outside an act put 0 first.
void OrvEngine::act(uint64_t handle, uint32_t code, void* record, uint64_t length) {
    uint32_t r = stubAct(handle, code, record, length);
    if (r != 0) {
        throw OrvErrorException{int32_t(code), int32_t(r)};
    }
}

void OrvEngine::actOnStep(uint32_t code, void* record, uint64_t length) {
    act(m_step, code, record, length);
}

void OrvEngine::openStep() {
    // The record is read and written in place: it goes in holding the current handle and comes
    // back holding the new one. m_step changes only if the act succeeds.
    uint64_t handle = m_step;
    actOnStep(orv::kActOpenStep, &handle, sizeof handle);
    m_step = handle;
}

void OrvEngine::applyStep() {
    // Without this, a run that follows one which ended at 100 would report nothing.
    resetProgress();
    actOnStep(orv::kActApplySteps, &m_step, sizeof m_step);
}

std::string OrvEngine::resultText(uint32_t code) {
    const char* text = nullptr;
    // The length argument carries the result code here, and the engine writes a text pointer into
    // the record. stubAct is called directly so that a failed lookup gives a placeholder, not an
    // exception.
    if (stubAct(0, orv::kActErrorText, &text, code) != 0 || text == nullptr) {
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
    // The error is not looked at because chdir decides: it fails if the folder is neither there
    // nor creatable.
    std::filesystem::create_directories(data, ec);
    if (::chdir(data.c_str()) != 0) {
        plat::syslog(plat::LOG_CRIT, "Cannot enter the data folder %s: %s", data.c_str(),
                     std::strerror(errno));
        throw OrvErrorException{0, int32_t(kCannotOpen)};
    }
    return data;
}

}  // namespace

// Starts a session with no step open. It throws only before stubInit, when the data folder cannot
// be entered, so a caller that gets an exception has no session to end.
void OrvEngine::open() {
    const std::string data = EnterDataFolder();
    _STUB_INIT_PARAMS params{};
    // One byte is held back so that the zeroed record always ends the path with a null.
    const size_t n = std::min(data.size(), sizeof params.dataDirectory - 1);
    std::memcpy(params.dataDirectory, data.data(), n);
    // The start may finish an interrupted operation, a run of its own.
    resetProgress();
    stubInit(0x400, &params);
    m_step = 0;
    _LAYOUT_RECORD settings;
    // Settings are optional: if they cannot be read the session goes on without them, and they are
    // saved only when the flag has to change.
    if (stubAct(0, orv::kActReadSettings, settings.raw, sizeof settings.raw) != 0) {
        return;
    }
    if (settings.u8(_LAYOUT_RECORD::kOffAggregateLogs) != 1) {
        settings.set_u8(_LAYOUT_RECORD::kOffAggregateLogs, 1);
        stubAct(m_step, orv::kActSaveSettings, settings.raw, sizeof settings.raw);
    }
}

std::vector<uint64_t> OrvEngine::computerDisks() {
    PCHandle__ pc{};
    actOnStep(orv::kActComputerDisks, &pc, sizeof pc);
    // A count beyond what the record holds reads no further than its end.
    size_t count = std::min<size_t>(pc.disksCount, std::size(pc.disks));
    std::vector<uint64_t> disks;
    for (size_t i = 0; i < count; ++i) {
        disks.push_back(Le(pc.disks[i]));
    }
    return disks;
}

void OrvEngine::initialize(ProgressCallback progress, Completion completion) {
    plat::dispatch_async(m_queue, [this, progress = std::move(progress),
                                   completion = std::move(completion)]() mutable {
        uint32_t result = 0;
        // An earlier session ends first, so initialize can be called again; the handle is cleared
        // because it belonged to that session.
        if (m_step != 0) {
            stubDone();
            m_step = 0;
        }
        g_progress = std::move(progress);
        resetProgress();
        m_protectedAccess = probeProtectedAccess();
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
            // A local copy, since the act takes a pointer to writable memory and the shared table
            // is const. It is registered before open so that progress from the start is already
            // reported.
            PROGRESS_FUNCTIONS table = helperProgressFunctions();
            actOnStep(orv::kActProgressFunctions, &table, sizeof table);
            open();
            scanDisks(computerDisks());
            uint64_t handle = 0;
            actOnStep(orv::kActOpenStep, &handle, sizeof handle);
            m_step = handle;
        } catch (const OrvErrorException& e) {
            // Sent through stubAct, whose result is dropped, so a failed flush cannot replace the
            // error being reported.
            stubAct(m_step, orv::kActFlushLogs, nullptr, 0);
            result = uint32_t(e.code);
        }
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [completion = std::move(completion), result] { completion(result); });
    });
}

_DISK_INFO OrvEngine::diskInfo(uint64_t disk) {
    _DISK_INFO info;
    // The handle is written into the record to say which disk is meant, and the engine fills in
    // the rest of the same record.
    info.set_u64(_DISK_INFO::kOffSelf, disk);
    actOnStep(orv::kActDiskInfo, info.raw, sizeof info.raw);
    return info;
}

_PARTITION_INFO OrvEngine::partitionInfo(uint64_t partition, bool withWindows) {
    _PARTITION_INFO info;
    info.set_u64(_PARTITION_INFO::kOffSelf, partition);
    actOnStep(orv::kActPartitionInfo, info.raw, sizeof info.raw);
    if (withWindows) {
        // Works on the record the previous act has just filled, so the order matters.
        actOnStep(orv::kActWindowsFlags, info.raw, sizeof info.raw);
    }
    return info;
}

_PART_FIND_INFO OrvEngine::findPartition(uint64_t disk, int32_t number) {
    _PART_FIND_INFO find{};
    find.primary = Le(1u);
    find.number = Le(uint32_t(number));
    find.diskHandle = Le(disk);
    find.findFlags = Le(kFindHelperBit2);
    actOnStep(orv::kActFindPartition, &find, sizeof find);
    return find;
}

_REDISTRIBUTE_INFO OrvEngine::redistributionInfo(uint64_t partition) {
    _REDISTRIBUTE_INFO info{};
    info.partition.handle = Le(partition);
    // Shares its record type with redistribute, but passes the query's own length and leaves
    // NewSize at 0.
    actOnStep(orv::kActRedistributionInfo, &info, kRedistributeQuerySize);
    return info;
}

// objectId and objectById use one record in opposite directions: the handle goes in and the id
// comes out, or the reverse.
orvact::ObjID_tag OrvEngine::objectId(uint64_t handle) {
    _OBJ_ID_QUERY query{};
    query.handle = Le(handle);
    actOnStep(orv::kActObjectId, &query, sizeof query);
    orvact::ObjID_tag id;
    std::memcpy(id.data(), &query.id, id.size());
    return id;
}

uint64_t OrvEngine::objectById(const orvact::ObjID_tag& id) {
    _OBJ_ID_QUERY query{};
    std::memcpy(&query.id, id.data(), id.size());
    actOnStep(orv::kActObjectById, &query, sizeof query);
    return Le(query.handle);
}

void OrvEngine::redistribute(uint64_t partition, uint64_t sectors) {
    _REDISTRIBUTE_INFO info{};
    info.partition.handle = Le(partition);
    info.NewSize = Le(sectors);
    actOnStep(orv::kActRedistribute, &info, kRedistributeSize);
}

void OrvEngine::fixFileSystem(uint64_t partition) {
    // Act 327 reads the flags' first byte only.
    _OBJ_CHECK_INFO check{};
    check.object.handle = Le(partition);
    check.checkFlags = Le(kCheckFix);
    actOnStep(orv::kActFixFileSystem, &check, sizeof check);
}

uint64_t OrvEngine::diskHandle(uint32_t number) {
    _DISK_HANDLE_INFO info{};
    info.diskNumber = Le(number);
    actOnStep(orv::kActDiskHandle, &info, sizeof info);
    return Le(info.diskHandle);
}

// Acts 340 and 332 read only the disk's handle of a disk record.
void OrvEngine::diskAct(uint32_t code, uint64_t disk) {
    _DISK_INFO info;
    info.set_u64(_DISK_INFO::kOffSelf, disk);
    actOnStep(code, info.raw, sizeof info.raw);
}

void OrvEngine::deleteAllPartitions(uint64_t disk) {
    diskAct(orv::kActDeleteAllPartitions, disk);
}

void OrvEngine::convertToGpt(uint64_t disk) {
    diskAct(orv::kActConvertToGpt, disk);
}

// Asks for each disk's record in turn until the device name matches exactly. No match ends in
// kObjectNotFound, and a failed query on an earlier disk also ends the search with its own
// exception.
_DISK_INFO OrvEngine::findDisk(const std::string& bsdName) {
    for (uint64_t disk : computerDisks()) {
        _DISK_INFO info = diskInfo(disk);
        if (info.TextView(_DISK_INFO::kOffDeviceName, _DISK_INFO::kDeviceNameSize) == bsdName) {
            return info;
        }
    }
    throw OrvErrorException{0, int32_t(kObjectNotFound)};
}

void OrvEngine::closeOwnStep() {
    if (m_step == 0) {
        return;
    }
    uint64_t closing = m_step;
    // The step is closed before the session that holds it; m_step is cleared last, once both are
    // gone.
    actOnStep(orv::kActCloseStep, &closing, sizeof closing);
    stubDone();
    m_step = 0;
}

// Replaces any session of initialize with a short one of its own and leaves m_step at 0, so work
// that needs a step has to initialize again.
uint32_t OrvEngine::setBootableOnQueue(const std::string& diskBSDName) {
    std::string device;
    try {
        closeOwnStep();
        open();
        // Declared after open, so stubDone runs only for a session that started. It runs at the
        // end of the try block, on success or exception, and so before setBootVolume is called.
        struct SessionEnd {
            ~SessionEnd() { stubDone(); }
        } end;
        const _DISK_INFO disk = findDisk(diskBSDName);
        const std::vector<uint64_t> partitions = listPartitions(disk);
        if (partitions.empty()) {
            throw OrvErrorException{int32_t(orv::kActFindPartition), int32_t(kObjectNotFound)};
        }
        // The last listed partition is the one made bootable: of three, the third. Its name is
        // copied out because the session is over when it is used.
        device =
            orvact::fieldText(partitionInfo(partitions.back()), _PARTITION_INFO::kOffDeviceName,
                              _PARTITION_INFO::kDeviceNameSize);
    } catch (const OrvErrorException& e) {
        return uint32_t(e.code);
    }
    return setBootVolume(device) ? 0 : orvact::kBootSelectionFailed;
}

void OrvEngine::setBootable(const std::string& diskBSDName, Completion completion) {
    // The name is captured by value, as the block may run after the caller's string is gone.
    plat::dispatch_async(m_queue, [this, name = diskBSDName, completion = std::move(completion)] {
        const uint32_t result = setBootableOnQueue(name);
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [completion, result] { completion(result); });
    });
}
