/*
 * Freezes and thaws the root volume under a time limit, resizes a mounted HFS+ volume and works
 * out how small such a volume can get. BIO_LockHFS sets bIsSystemFreezed and arms the one shared
 * FreezeGuard, whose thread thaws "/" when BIO_UnlockHFS has not come by the deadline; the unlock
 * stops that thread before it thaws and learns from it whether the limit was passed. A resize
 * lends a ResizeTask on the caller's stack to a worker thread, while the calling thread alone
 * reports progress and writes the traces.
 */
#include "bio_live.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bio.h"
#include "bio_lock.h"
#include "diskmgmt/diskmgmt.h"
#include "runtime/log_api.h"
#include "sysvol/sysvol.h"
#include "volumes/fsys.h"

using namespace plat;

namespace {

// Keeps a freeze of "/" from lasting past its limit. Its thread only waits
// and thaws; it writes no trace (the logs are the engine thread's) and
// leaves the frozen flag to BIO_UnlockHFS.
struct FreezeGuard {
    // Guards the plain fields below except `thread`, which only Start and Stop touch. `limit` is
    // atomic because BIO_SetFreezeTimeLimit writes it without the lock; a new limit counts from
    // the next fresh deadline.
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    bool armed = false;
    bool stop = false;
    bool thawed = false;
    clock::Nanos deadline = 0;
    std::atomic<clock::Nanos> limit{kDefaultFreezeTimeLimit};

    // Needs `mutex` held, and keeps it during the thaw, so two pollers cannot both thaw. Only the
    // poll that did the thaw gets true; later ones see `thawed` and get false.
    bool PollLocked() {
        if (!armed || thawed || clock::Now() < deadline) {
            return false;
        }
        if (plat::fsctl("/", FSCTL_THAW_FS, nullptr, 0) != 0) {
            return false;  // tried again at the next poll
        }
        thawed = true;
        return true;
    }

    void Loop() {
        std::unique_lock lock(mutex);
        // `thawed` is tested by itself too: BIO_FreezeGuardPoll may have thawed from another
        // thread, and PollLocked answers false after that.
        while (!stop && !PollLocked() && !thawed) {
            // Real time between looks; the limit is measured on the clock.
            cv.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // Arms the guard; a new deadline unless `keep_deadline`.
    void Start(bool keep_deadline) {
        {
            std::lock_guard lock(mutex);
            armed = true;
            stop = false;
            thawed = false;
            if (!keep_deadline) {
                deadline = clock::Now() + limit.load();
            }
        }
        try {
            // Stop must have joined the previous thread: assigning to a std::thread that is still
            // joinable ends the program.
            thread = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
            // Without a thread the limit is kept at the next poll.
        }
    }

    // Disarms the guard; true when it had thawed the volume.
    bool Stop() {
        {
            // The lock is let go before the join, since Loop needs `mutex` to see `stop` and
            // finish. `thawed` is read after the join, when the thread can no longer change it.
            std::lock_guard lock(mutex);
            stop = true;
        }
        cv.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
        std::lock_guard lock(mutex);
        armed = false;
        return thawed;
    }
};

FreezeGuard& Guard() {
    // Allocated once and never destroyed: at exit, the destructor of a std::thread that was not
    // joined would end the program.
    static auto* guard = new FreezeGuard;
    return *guard;
}

struct ResizeTask {
    std::string path;
    uint64_t newSize = 0;
    uint32_t result = 0;
    std::mutex mutex;
    std::atomic<bool> finished{false};
    // The caller's wait between progress polls ends as soon as the worker does.
    std::mutex doneMutex;
    std::condition_variable done;
    std::vector<int> errors;  // errno of each failed request, traced by the caller
};

void ResizeWorker(ResizeTask* task) {
    std::lock_guard lock(task->mutex);
    bool retried = false;
    // EAGAIN earns one more try after five seconds; a second one ends as kBioErrIo, so `errors`
    // gets two entries at most. `size` is set afresh for each try because fsctl is given its
    // address.
    for (;;) {
        uint64_t size = task->newSize;
        if (plat::fsctl(task->path.c_str(), HFSIOC_RESIZE_VOLUME, &size, 0) == 0) {
            task->result = 0;
            break;
        }
        int e = errno;
        task->errors.push_back(e);
        if (e == EAGAIN && !retried) {
            retried = true;
            clock::SleepFor(5 * clock::kSecond);
            continue;
        }
        task->result = e == EINVAL ? api::kEngBadParam : kBioErrIo;
        break;
    }
    {
        // Setting the flag under doneMutex keeps the caller from testing it, missing the notify
        // and then sleeping out its second.
        std::lock_guard hold(task->doneMutex);
        task->finished = true;
    }
    task->done.notify_all();
}

}  // namespace

// --- Freeze and thaw ---------------------------------------------------------------

void BIO_SetFreezeTimeLimit(clock::Nanos limit) {
    Guard().limit = limit;
}

bool BIO_FreezeGuardPoll() {
    FreezeGuard& g = Guard();
    std::lock_guard lock(g.mutex);
    return g.PollLocked();
}

uint32_t BIO_LockHFS(const char* path) {
    _BIOTrace("BIO_LockHFS \"%s\"...", path ? path : "");
    BioTraceScope scope;
    uint32_t r = 0;
    if (!path || std::strcmp(path, "/") != 0) {
        _BIOTrace("Lock of non-system partition not supported.");
        r = kBioErrRestartNeeded;
    } else if (bIsSystemFreezed) {
        // Freezes do not nest: a second lock returns 0 without moving the deadline, and the first
        // unlock thaws for both.
        _BIOTrace("Freezed already. Do nothing.");
    } else {
        _BIOTrace("Freeze volume...");
        if (plat::fsctl(path, FSCTL_FREEZE_FS, nullptr, 0) != 0) {
            _BIOTrace("Finished. FAIL.");
            r = kBioErrRestartNeeded;
        } else {
            // Written while lines still go out: none do once frozen.
            _BIOTrace("Finished. OK.");
            bIsSystemFreezed = 1;
            Guard().Start(false);
        }
    }
    _BIOTrace("Finished. Result 0x%x (%s)", r, r ? "fail" : "success");
    return r;
}

uint32_t BIO_UnlockHFS(const char* path) {
    _BIOTrace("BIO_UnlockHFS \"%s\"...", path ? path : "");
    BioTraceScope scope;
    const bool root = path && std::strcmp(path, "/") == 0;
    uint32_t r = 0;
    if (!path) {
        r = api::kEngBadParam;
    } else if (root && !bIsSystemFreezed) {
        _BIOTrace("Not locked.");
    } else {
        if (!root) {
            _BIOTrace("Unlocking non-system partition!");
        }
        // Stop runs first so that the guard thread and this call cannot both thaw. If the guard
        // already has, no second thaw is sent; the flag is cleared and the caller gets an error,
        // because the volume was writable during part of the read.
        if (root && Guard().Stop()) {
            bIsSystemFreezed = 0;
            _BIOTraceEx(kTraceError, __func__, __LINE__,
                        "The freeze outlived its time limit and was thawed then; what was read "
                        "meanwhile may not be consistent.");
            r = kBioErrInternal;
        } else {
            _BIOTrace("Thaw volume...");
            if (plat::fsctl(path, FSCTL_THAW_FS, nullptr, 0) != 0) {
                _BIOTrace("Failed to thaw volume.");
                r = kBioErrInternal;
                if (root) {
                    Guard().Start(true);  // the first deadline still holds
                }
            } else {
                if (root) {
                    bIsSystemFreezed = 0;
                }
                _BIOTrace("Thawed successfuly.");
            }
        }
    }
    _BIOTrace("Finished. Result 0x%x (%s).", r, r ? "fail" : "success");
    return r;
}

// --- HFS+ resize -----------------------------------------------------------------------

uint32_t BIO_ResizeHFS(const char* path, uint64_t newSize, BioPercentCallback percent,
                       void* context) {
    _BIOTrace("BIO_ResizeHFS (%s)\tNewSize:%llu", path ? path : "",
              static_cast<unsigned long long>(newSize));
    if (!path) {
        return api::kEngBadParam;
    }
    ResizeTask task;
    task.path = path;
    task.newSize = newSize;
    std::thread worker;
    if (percent && context) {
        try {
            worker = std::thread(ResizeWorker, &task);
        } catch (const std::system_error&) {
        }
    }
    // When no thread could be started, `worker` is not joinable and the resize runs here without
    // progress. The join must come before `errors` and `result` are read and before `task` leaves
    // the stack.
    if (worker.joinable()) {
        while (!task.finished) {
            {
                std::unique_lock wait(task.doneMutex);
                clock::WaitUntil(task.done, wait, clock::Now() + clock::kSecond,
                                 [&] { return task.finished.load(); });
            }
            if (task.finished) {
                break;
            }
            uint32_t p = 0;
            if (plat::fsctl(path, HFSIOC_RESIZE_PROGRESS, &p, 0) == 0) {
                percent(context, p);
            }
        }
        worker.join();
    } else {
        ResizeWorker(&task);
    }
    for (int e : task.errors) {
        _BIOTrace("BIO_ResizeHFS (%s) Error: %d", path, e);
    }
    return MapMacOsToStubError(task.result);
}

int32_t GetDiskManagementMinResizeLimits(DADiskRef disk, uint64_t* outNoFloor, uint64_t* outMin) {
    DMManager* manager = DMManager::sharedManager();
    DMPartitionDisk partition(manager);
    CFDictionaryRef info = nullptr;
    DMErr r = partition.getResizeLimits(disk, &info);
    if (r == 0 && info && outNoFloor && outMin) {
        auto number = [&](CFStringRef key) {
            int64_t v = 0;
            auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(info, key));
            if (n && CFGetTypeID(n) == CFNumberGetTypeID()) {
                CFNumberGetValue(n, kCFNumberSInt64Type, &v);
            }
            return uint64_t(v < 0 ? 0 : v);
        };
        // A missing or non-numeric entry counts as 0. With Min at 1000 MiB and MinNoFloor at 600
        // MiB the second limit is 850 MiB; with MinNoFloor at 900 MiB the sum is 1150 MiB, so it
        // is cut to 1000 MiB.
        uint64_t min = number(CFSTR("Min"));
        uint64_t noFloor = number(CFSTR("MinNoFloor")) + kMinResizeFloor;
        *outMin = min;
        *outNoFloor = noFloor < min ? noFloor : min;
    }
    if (info) {
        CFRelease(info);
    }
    manager->done();
    return r;
}

uint32_t BIO_ResizeHFS_QueryShrink(const char* path, uint32_t notSystem, uint64_t* minimum) {
    if (!path || !minimum) {
        return api::kEngBadParam;
    }
    *minimum = 0;
    struct plat::statfs s;
    if (notSystem == 1) {
        if (plat::statfs(path, &s) != 0) {
            return kBioErrInternal;
        }
        uint64_t total = uint64_t(s.f_blocks) * s.f_bsize;
        uint64_t used = (uint64_t(s.f_blocks) - s.f_bavail) * s.f_bsize;
        // The margin is one percent of the volume, up to 250 MiB: at 26,214,400,099 bytes the
        // division gives 262,144,000, and larger volumes keep that value. A volume of
        // 10,000,000,000 bytes with 4,000,000,000 in use gets a margin of 100,000,000 and a
        // minimum of 4,100,000,000.
        uint64_t margin = total > 26'214'400'099ull ? kMinResizeFloor : total / 100;
        *minimum = used + margin;
        return 0;
    }
    if (!DASession || BIO_IsSystemFreezed()) {
        return kBioErrInternal;
    }
    if (plat::statfs(path, &s) != 0) {
        _BIOTrace("GetDiskByMountPath path: \"%s\" => disk not found", path);
        return kBioErrInternal;
    }
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, DASession, s.f_mntfromname);
    if (!disk) {
        return kBioErrInternal;
    }
    uint64_t noFloor = 0, min = 0;
    int32_t r = GetDiskManagementMinResizeLimits(disk, &noFloor, &min);
    CFRelease(disk);
    if (r != 0) {
        return kBioErrInternal;
    }
    *minimum = noFloor;
    return 0;
}
