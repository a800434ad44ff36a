/*
 * Answers macOS-style file-system calls from the simulated machine's volume table and JSON run
 * state. A path is first turned into a macOS path, then into the mount that holds it, then into
 * that mount's volume, whose recorded facts fill the reply or decide which requests it accepts.
 * Freezes, scripted answers and snapshot names live in run-state files, while running resizes and
 * listing positions live in mutex-guarded globals of this process. Internal helpers hand back
 * positive errno values or empty optionals, and the public calls turn these into -1 with errno
 * set.
 */
#include "volumes/fsys.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "simmac/machine_root.h"
#include "simmac/run_state.h"
#include "volumes/volumes.h"

namespace plat {

namespace {

int Fail(int err) {
    errno = err;
    return -1;
}

bool HostExists(const std::string& p) {
    struct ::stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The macOS path a call names; `host_only` set for a host path outside the
// machine.
std::optional<std::string> MacPath(const char* path, bool* host_only) {
    *host_only = false;
    // The order of the tests below decides what a path means. A host path under the machine's root
    // is translated first, then a macOS path is tried inside the machine, and the host's own file
    // system comes last. A folder such as /System that exists on both sides therefore resolves to
    // the simulated one.
    std::string p = path;
    if (p.empty()) {
        return std::nullopt;
    }
    // A relative path is completed with the host's working directory, so it is a host path from
    // here on and maps to a macOS path when that directory lies under the machine's root.
    if (p.front() != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            return std::nullopt;
        }
        p = std::string(cwd) + "/" + p;
    }
    // Mount paths are compared as whole strings below, so "/Volumes/BOOTCAMP/" must become
    // "/Volumes/BOOTCAMP" to match. The size test keeps "/" itself from shrinking to an empty
    // string.
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    if (auto mac = volumes::MacPathOfHostPath(p)) {
        return mac;
    }
    if (HostExists(simmac::HostPath(p))) {
        return p;
    }
    if (auto m = volumes::MountHolding(p); m && m->path == p) {
        return p;  // a mount point whose folder is not made yet
    }
    if (HostExists(p)) {
        *host_only = true;
        return p;
    }
    return std::nullopt;
}

// snprintf cuts text that is too long and still ends it with a NUL, so the fixed-size name fields
// stay valid C strings.
void Copy(char* out, size_t size, const std::string& text) {
    std::snprintf(out, size, "%s", text.c_str());
}

// Signal 0 delivers nothing and just tests that the process exists; EPERM means it exists but
// belongs to someone else. The pid must be positive because kill gives 0 and negative values a
// process-group meaning.
bool ProcessLives(int64_t pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// The volume mounted where `path` lies.
std::optional<volumes::Volume> VolumeAt(const char* path, int* err) {
    bool host_only = false;
    auto mac = path ? MacPath(path, &host_only) : std::nullopt;
    // fsctl works on simulated volumes alone, so a path found only on the host is answered like a
    // missing one, unlike in statfs.
    if (!mac || host_only) {
        *err = ENOENT;
        return std::nullopt;
    }
    auto m = volumes::MountHolding(*mac);
    auto v = m ? volumes::FindVolume(m->bsd_name) : std::nullopt;
    if (!v) {
        *err = ENOENT;
    }
    return v;
}

// --- freeze and thaw ------------------------------------------------------

int64_t FreezerOf(const json::Value& state, const std::string& bsd) {
    // Gives the pid of the live freezer, or 0 when there is no entry, the entry is no integer, or
    // its process has ended. Stale entries may stay in the file, since each reader passes through
    // this test.
    auto frozen = simmac::Member(state, "frozen", json::Type::kObject);
    auto pid = frozen ? frozen->Find(bsd) : nullptr;
    return pid && pid->IsInteger() && ProcessLives(pid->AsInteger()) ? pid->AsInteger() : 0;
}

// 0 means that nothing is scripted. A number is taken as it stands, a string goes through
// ErrnoByName, and an unknown name becomes EIO so that a misspelt script still fails visibly. The
// key is not removed, so the answer repeats on later calls.
int ScriptedErrno(const json::Value& state, const char* key) {
    const json::Value* v = state.Find(key);
    if (!v) {
        return 0;
    }
    if (v->IsInteger()) {
        return int(v->AsInteger());
    }
    return v->IsString() ? volumes::ErrnoByName(v->AsString()).value_or(EIO) : 0;
}

int FreezeOrThaw(const volumes::Volume& v, bool freeze) {
    if (v.fs_type != "hfs" && v.fs_type != "apfs") {
        return ENOTSUP;
    }
    int result = 0;
    std::string error;
    // The check for an existing freezer and the change of the entry share one update callback, so
    // the decision rests on the same state that gets modified. An expected refusal returns false
    // and leaves its errno in `result`; EIO is kept for a failed update.
    bool ok = simmac::UpdateRunState(
        "fsctl.json",
        [&](json::Value& state) {
            if (int e = ScriptedErrno(state, freeze ? "freeze_error" : "thaw_error")) {
                result = e;
                return false;
            }
            int64_t freezer = FreezerOf(state, v.bsd_name);
            // The new map starts as a copy without this volume. A thaw stores it as it is, a
            // freeze adds its own pid, and the entries of other volumes survive both.
            json::Value frozen = json::Value::Object();
            if (auto f = simmac::Member(state, "frozen", json::Type::kObject)) {
                frozen = simmac::Without(*f, v.bsd_name);
            }
            if (freeze) {
                if (freezer) {
                    result = EBUSY;
                    return false;
                }
                // Only the process recorded here can thaw the volume: another process gets EINVAL
                // even while the freeze holds.
                frozen.Set(v.bsd_name, json::Value::Integer(::getpid()));
            } else if (!freezer || freezer != ::getpid()) {
                result = EINVAL;
                return false;
            }
            state.Set("frozen", std::move(frozen));
            return true;
        },
        &error);
    return ok ? result : EIO;
}

// --- HFS+ resize ------------------------------------------------------------

// A resize running in this process, which its progress requests read.
struct Resize {
    // `read` counts the answers given, not an index, and may pass the length of `progress` when a
    // watcher asks again before the resize wakes.
    std::string bsd_name;
    std::vector<uint32_t> progress;
    size_t read = 0;
};

// The mutex guards the list and the `read` count of each entry in it. The entries point to locals
// of HfsResize, so they must leave the list before that call returns. Another process asking for
// progress finds nothing here.
std::mutex g_resize_mutex;
std::condition_variable g_resize_cv;
std::vector<Resize*> g_resizes;

int HfsResize(const volumes::Volume& v, uint64_t size) {
    if (v.fs_type != "hfs") {
        return ENOTTY;
    }
    json::Value answer;
    std::string error;
    bool ok = simmac::UpdateRunState(
        "fsctl.json",
        [&](json::Value& state) {
            auto list = simmac::Member(state, "hfs_resize", json::Type::kArray);
            if (!list || list->size() == 0) {
                return false;
            }
            // The first answer is taken off the list before it is acted on, so it is spent even
            // when it scripts a failure. ["EAGAIN", "ok"] serves two calls, and a third finds an
            // empty list, leaves `answer` null and gets ENOTSUP.
            answer = (*list)[0];
            json::Value rest = json::Value::Array();
            for (size_t i = 1; i < list->size(); ++i) {
                rest.Append((*list)[i]);
            }
            state.Set("hfs_resize", std::move(rest));
            return true;
        },
        &error);
    if (!ok) {
        return EIO;
    }
    if (answer.IsNull()) {
        return ENOTSUP;
    }
    int err = 0;
    Resize running{v.bsd_name, {}, 0};
    if (answer.IsString()) {
        err = answer.AsString() == "ok" ? 0 : volumes::ErrnoByName(answer.AsString()).value_or(EIO);
    } else if (answer.IsObject()) {
        // An object without "errno" keeps err at 0 and so counts as a success.
        if (auto e = answer.Find("errno")) {
            err = e->IsInteger() ? int(e->AsInteger())
                                 : volumes::ErrnoByName(e->AsString()).value_or(EIO);
        }
        if (auto p = simmac::Member(answer, "progress", json::Type::kArray)) {
            for (size_t i = 0; i < p->size(); ++i) {
                running.progress.push_back(uint32_t((*p)[i].AsInteger()));
            }
        }
    }
    // Only a resize with percentages is registered, which lets HfsProgress subtract 1 from the
    // size without wrapping. The wait releases the mutex so that watchers can read, and its two
    // seconds run from the start of the wait. The lock is held again for the erase, so no watcher
    // can still be using `running` when it goes out of scope.
    if (!running.progress.empty()) {
        std::unique_lock lock(g_resize_mutex);
        g_resizes.push_back(&running);
        // Real time on purpose: the watcher polls on the caller's clock.
        g_resize_cv.wait_for(lock, std::chrono::seconds(2),
                             [&] { return running.read >= running.progress.size(); });
        g_resizes.erase(std::find(g_resizes.begin(), g_resizes.end(), &running));
    }
    // The size changes after the progress phase, so a watcher sees the percentages before the
    // volume reports its new size. A scripted error leaves the old size in place.
    if (err == 0) {
        volumes::SetVolumeFact(v.bsd_name, "size", size, &error);
    }
    return err;
}

int HfsProgress(const volumes::Volume& v, uint32_t* percent) {
    std::lock_guard lock(g_resize_mutex);
    for (Resize* r : g_resizes) {
        if (r->bsd_name == v.bsd_name) {
            // With [10, 50, 90], reads 0, 1 and 2 give 10, 50 and 90. The third raises `read` to
            // 3, which ends the wait in HfsResize; a fourth that slips in first is held at index 2
            // and gets 90 again.
            size_t i = std::min(r->read, r->progress.size() - 1);
            *percent = r->progress[i];
            ++r->read;
            g_resize_cv.notify_all();
            return 0;
        }
    }
    return EINVAL;
}

// --- snapshots ------------------------------------------------------------

std::mutex g_list_mutex;
// Where each open folder's listing stands: (fd, device, inode) -> next index.
std::map<std::tuple<int, dev_t, ino_t>, size_t> g_list_position;

}  // namespace

int statfs(const char* path, struct statfs* buf) {
    if (!path || !buf) {
        return Fail(EFAULT);
    }
    bool host_only = false;
    auto mac = MacPath(path, &host_only);
    if (!mac) {
        return Fail(ENOENT);
    }
    // Clearing the whole struct leaves the fields not set below at zero and the names empty, which
    // is how a host answer comes to have no device or mount point.
    std::memset(buf, 0, sizeof *buf);
    if (host_only) {
        struct ::statvfs sv;
        if (::statvfs(mac->c_str(), &sv) != 0) {
            return -1;
        }
        // statvfs counts its blocks in units of f_frsize, so that becomes f_bsize here; f_bsize of
        // statvfs is the preferred transfer size and goes to f_iosize. Swapping them would falsify
        // each size computed from the block counts.
        buf->f_bsize = uint32_t(sv.f_frsize);
        buf->f_iosize = int32_t(sv.f_bsize);
        buf->f_blocks = sv.f_blocks;
        buf->f_bfree = sv.f_bfree;
        buf->f_bavail = sv.f_bavail;
        buf->f_files = sv.f_files;
        buf->f_ffree = sv.f_ffree;
        buf->f_flags = MNT_LOCAL;
        Copy(buf->f_fstypename, sizeof buf->f_fstypename, "host");
        return 0;
    }
    auto m = volumes::MountHolding(*mac);
    auto v = m ? volumes::FindVolume(m->bsd_name) : std::nullopt;
    if (!v) {
        return Fail(ENOENT);
    }
    uint64_t bs = v->block_size;
    buf->f_bsize = uint32_t(bs);
    buf->f_iosize = 1 << 20;
    buf->f_blocks = v->size / bs;
    // Used bytes round up to whole blocks: with 4096-byte blocks, 4097 bytes take 2. The
    // comparison below keeps the unsigned subtraction from wrapping when the use exceeds the
    // volume's size.
    uint64_t used = (v->used + bs - 1) / bs;
    buf->f_bfree = buf->f_blocks > used ? buf->f_blocks - used : 0;
    buf->f_bavail = buf->f_bfree;
    buf->f_files = buf->f_blocks;
    buf->f_ffree = buf->f_bfree;
    buf->f_flags = MNT_LOCAL;
    if (m->path == "/") {
        buf->f_flags |= MNT_ROOTFS;
    }
    if (v->fs_type == "ntfs") {
        buf->f_flags |= MNT_RDONLY;  // macOS mounts NTFS read-only
    }
    Copy(buf->f_fstypename, sizeof buf->f_fstypename, v->fs_type);
    Copy(buf->f_mntonname, sizeof buf->f_mntonname, m->path);
    Copy(buf->f_mntfromname, sizeof buf->f_mntfromname, "/dev/" + v->bsd_name);
    return 0;
}

int fsctl(const char* path, unsigned long request, void* data, unsigned int options) {
    (void)options;
    int err = 0;
    auto v = VolumeAt(path, &err);
    if (!v) {
        return Fail(err);
    }
    // The path has been resolved by now, so a bad path gives ENOENT whatever the request is. For
    // progress, the file-system type is tested before the data pointer.
    switch (request) {
        case FSCTL_FREEZE_FS:
        case FSCTL_THAW_FS:
            err = FreezeOrThaw(*v, request == FSCTL_FREEZE_FS);
            break;
        case HFSIOC_RESIZE_VOLUME:
            err = data ? HfsResize(*v, *static_cast<const uint64_t*>(data)) : EFAULT;
            break;
        case HFSIOC_RESIZE_PROGRESS:
            err = v->fs_type != "hfs" ? ENOTTY
                  : data              ? HfsProgress(*v, static_cast<uint32_t*>(data))
                                      : EFAULT;
            break;
        default:
            err = ENOTTY;
    }
    return err ? Fail(err) : 0;
}

int fs_snapshot_list(int dirfd, struct attrlist* alist, void* attrbuf, size_t bufsize,
                     uint32_t flags) {
    (void)flags;
    struct ::stat st;
    if (::fstat(dirfd, &st) != 0) {
        return Fail(EBADF);
    }
    if (!S_ISDIR(st.st_mode)) {
        return Fail(ENOTDIR);
    }
    if (!alist || !attrbuf || alist->bitmapcount != ATTR_BIT_MAP_COUNT ||
        !(alist->commonattr & ATTR_CMN_NAME)) {
        return Fail(EINVAL);
    }
    char link[4096];
    // The descriptor's path comes from Linux's /proc. readlink adds no NUL, hence the byte held
    // back in the buffer and the terminator written after the call.
    std::string proc = "/proc/self/fd/" + std::to_string(dirfd);
    ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) {
        return Fail(EBADF);
    }
    link[n] = '\0';
    auto mac = volumes::MacPathOfHostPath(link);
    auto m = mac ? volumes::MountHolding(*mac) : std::nullopt;
    auto v = m ? volumes::FindVolume(m->bsd_name) : std::nullopt;
    if (!v) {
        return Fail(ENOENT);
    }
    if (v->fs_type != "apfs") {
        return Fail(ENOTSUP);
    }
    std::vector<std::string> names = volumes::Snapshots(v->bsd_name);
    const bool returned = alist->commonattr & ATTR_CMN_RETURNED_ATTRS;
    const size_t head = sizeof(uint32_t) + (returned ? sizeof(attribute_set_t) : 0);

    std::lock_guard lock(g_list_mutex);
    // The reference points into the map, so each `++next` is remembered for the following call.
    // Device and inode are part of the key so that a descriptor number reused for another folder
    // does not continue the old listing.
    size_t& next = g_list_position[{dirfd, st.st_dev, st.st_ino}];
    auto* out = static_cast<uint8_t*>(attrbuf);
    size_t used = 0;
    int count = 0;
    while (next < names.size()) {
        const std::string& name = names[next];
        // The parts are summed and rounded up to a multiple of 8, so entries stay aligned in an
        // aligned buffer. With the attribute set, a 45-character name takes 24 + 8 + 46 = 78
        // bytes, rounded to 80.
        size_t length = head + sizeof(attrreference_t) + name.size() + 1;
        length = (length + 7) & ~size_t(7);
        if (used + length > bufsize) {
            // An empty result here would read as the end of the list, so a buffer too small for
            // even one entry is an error. The position does not move, and a larger buffer can go
            // on from the same name.
            if (count == 0) {
                return Fail(EINVAL);
            }
            break;
        }
        uint8_t* e = out + used;
        std::memset(e, 0, length);
        uint32_t len32 = uint32_t(length);
        std::memcpy(e, &len32, sizeof len32);
        if (returned) {
            attribute_set_t set{ATTR_CMN_NAME | ATTR_CMN_RETURNED_ATTRS, 0, 0, 0, 0};
            std::memcpy(e + sizeof len32, &set, sizeof set);
        }
        // The offset counts from the reference itself, and the name follows directly, so it equals
        // the size of the reference.
        attrreference_t ref{int32_t(sizeof(attrreference_t)), uint32_t(name.size() + 1)};
        std::memcpy(e + head, &ref, sizeof ref);
        std::memcpy(e + head + sizeof ref, name.c_str(), name.size() + 1);
        used += length;
        ++next;
        ++count;
    }
    if (count == 0) {
        next = 0;
    }
    return count;
}

namespace volumes {

std::vector<std::string> Snapshots(const std::string& bsd_name) {
    std::vector<std::string> out;
    auto doc = simmac::LoadRunState("snapshots.json", nullptr);
    auto list = doc ? simmac::Member(*doc, bsd_name.c_str(), json::Type::kArray) : nullptr;
    for (size_t i = 0; list && i < list->size(); ++i) {
        if ((*list)[i].IsString()) {
            out.push_back((*list)[i].AsString());
        }
    }
    return out;
}

bool SetSnapshots(const std::string& bsd_name, const std::vector<std::string>& names,
                  std::string* error) {
    return simmac::UpdateRunState(
        "snapshots.json",
        [&](json::Value& doc) {
            json::Value list = json::Value::Array();
            for (auto& n : names) {
                list.Append(json::Value::String(n));
            }
            doc.Set(bsd_name, std::move(list));
            return true;
        },
        error);
}

bool DeleteSnapshot(const std::string& name, std::string* error) {
    bool found = false;
    bool ok = simmac::UpdateRunState(
        "snapshots.json",
        [&](json::Value& doc) {
            json::Value out = json::Value::Object();
            // The document is rebuilt with every volume's list filtered, so a name found under
            // several volumes is removed from all of them.
            for (size_t i = 0; i < doc.keys().size(); ++i) {
                const json::Value& list = doc.ValueAt(i);
                json::Value kept = json::Value::Array();
                for (size_t k = 0; list.IsArray() && k < list.size(); ++k) {
                    if (list[k].IsString() && list[k].AsString() == name) {
                        found = true;
                    } else {
                        kept.Append(list[k]);
                    }
                }
                out.Set(doc.keys()[i], std::move(kept));
            }
            doc = std::move(out);
            return found;
        },
        error);
    return ok && found;
}

bool IsFrozen(const std::string& bsd_name) {
    auto state = simmac::LoadRunState("fsctl.json", nullptr);
    return state && FreezerOf(*state, bsd_name) != 0;
}

std::optional<int> ErrnoByName(const std::string& name) {
    static const std::pair<const char*, int> kNames[] = {
        {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},         {"EAGAIN", EAGAIN},
        {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EBUSY", EBUSY},     {"EINVAL", EINVAL},
        {"ENOSPC", ENOSPC}, {"ENOTTY", ENOTTY}, {"ENOTSUP", ENOTSUP}, {"EROFS", EROFS},
        {"ENXIO", ENXIO},   {"EFBIG", EFBIG},
    };
    // The values are the host's own constants, so they compare directly with errno.
    for (auto& [n, e] : kNames) {
        if (name == n) {
            return e;
        }
    }
    char* end = nullptr;
    long v = std::strtol(name.c_str(), &end, 10);
    // The whole text must be a number: "35" gives 35, "35x" gives nothing. The empty name needs
    // its own test because strtol stops at once on its terminator.
    if (!name.empty() && end && *end == '\0') {
        return int(v);
    }
    return std::nullopt;
}

}  // namespace volumes
}  // namespace plat
